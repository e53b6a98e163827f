#pragma once

#include "support/RawData.h"
#include "support/VariantRow.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Nobrel::Data {

/// A sync protocol message: two names, named rows and a payload.
///
/// Binary form, little-endian:
///   "NMSG" | u16 version (1) | u32 len + name | u32 len + message name |
///   u32 row count | per row: u32 len + row name | u32 len + row binary form |
///   u32 payload length | payload bytes
///
/// Not safe for concurrent use.
class Message
{
public:
    static constexpr std::size_t MAX_BYTES = 256u * 1024u * 1024u;

    Message();
    Message(const std::string& name, const std::string& messageName);
    virtual ~Message();

    const std::string& getName() const;
    const std::string& getMessageName() const;

    /// The row of that name, created empty when missing.
    VariantRow& operator[](const std::string& rowName);
    bool hasRow(const std::string& rowName) const;
    std::vector<std::string> getRowNames() const;

    void setRawData(const RawDataPtr& payload);
    /// Payload bytes; null when there is no payload.
    const std::uint8_t* getRawData() const;
    std::size_t getRawDataLen() const;
    RawDataPtr getPayload() const;

    /// The binary form.
    RawDataPtr flatten() const;
    /// Replaces this message with the one in bytes; false (message left empty) on
    /// malformed input.
    bool read(const std::uint8_t* bytes, std::size_t size);
    /// A message built from bytes, or null when they are malformed.
    static std::shared_ptr<Message> fromBytes(const std::uint8_t* bytes, std::size_t size);

private:
    std::string _name;
    std::string _messageName;
    std::vector<std::pair<std::string, VariantRow>> _rows;
    RawDataPtr _payload;
};

using MessagePtr = std::shared_ptr<Message>;

} // namespace Nobrel::Data
