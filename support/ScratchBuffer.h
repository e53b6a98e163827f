#pragma once

#include <cstddef>
#include <memory>

namespace Nobrel::Misc {

/// Working memory for moving bytes: its content starts undefined. A transfer
/// buffer is sized for the largest piece, and filling it with zeros for every
/// small file cost more than moving the file.
class ScratchBuffer
{
public:
    explicit ScratchBuffer(std::size_t size);
    ~ScratchBuffer();
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    char* data() { return _bytes.get(); }
    const char* data() const { return _bytes.get(); }
    std::size_t size() const { return _size; }
    char& operator[](std::size_t at) { return _bytes[at]; }
    const char& operator[](std::size_t at) const { return _bytes[at]; }
    /// Makes room for size bytes; what was held is not kept.
    void resizeDiscarding(std::size_t size);

private:
    std::unique_ptr<char[]> _bytes;
    std::size_t _size;
};

} // namespace Nobrel::Misc
