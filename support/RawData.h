#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Nobrel::Data {

/// A byte buffer of fixed size.
class RawData
{
public:
    RawData();
    /// A zero-filled buffer of size bytes.
    explicit RawData(std::size_t size);
    /// A copy of the given bytes.
    RawData(const void* bytes, std::size_t size);
    virtual ~RawData();

    std::uint8_t* getRawData();
    const std::uint8_t* getRawData() const;
    std::size_t getTotalBytes() const;

    bool operator==(const RawData& other) const;

private:
    std::vector<std::uint8_t> _bytes;
};

using RawDataPtr = std::shared_ptr<RawData>;

} // namespace Nobrel::Data
