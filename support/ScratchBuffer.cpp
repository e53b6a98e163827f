/*
 * Hands out uninitialised memory, reallocated only when a different size is requested.
 */
#include "support/ScratchBuffer.h"

namespace Nobrel::Misc {

ScratchBuffer::ScratchBuffer(std::size_t size) : _bytes(std::make_unique_for_overwrite<char[]>(size)), _size(size)
{
}

ScratchBuffer::~ScratchBuffer() = default;

void ScratchBuffer::resizeDiscarding(std::size_t size)
{
    if (size == _size)
        return;
    // If this allocation throws, the old buffer and size stay in force.
    _bytes = std::make_unique_for_overwrite<char[]>(size);
    _size = size;
}

} // namespace Nobrel::Misc
