/*
 * Converts a message, made of two names, uniquely named rows in order and an optional payload, to
 * one contiguous buffer and back. flatten and read must keep the same field order: magic, version,
 * both names, row count, rows, payload. Strings, rows and payload each carry a u32 length in
 * front. Both directions enforce MAX_BYTES, and flatten reports failure as null where read returns
 * false.
 */
#include "support/Message.h"

#include "support/ByteStream.h"

#include <algorithm>
#include <limits>
#include <new>
#include <unordered_set>
#include <utility>

namespace Nobrel::Data {

namespace {

// A brace list has no terminating zero, so sizeof gives the 4 bytes that are written and expected.
constexpr char MESSAGE_MAGIC[] = {'N', 'M', 'S', 'G'};
// read accepts this value alone, so a change of layout needs a new number.
constexpr std::uint16_t MESSAGE_VERSION = 1;
// Empty row name, then the length and bytes of an empty row.
constexpr std::size_t MIN_ROW_ENTRY_BYTES = 4 + 4 + 4 + 2 + 4;

} // namespace

Message::Message() = default;

Message::Message(const std::string& name, const std::string& messageName)
    : _name(name)
    , _messageName(messageName)
{
}

Message::~Message() = default;

const std::string& Message::getName() const
{
    return _name;
}

const std::string& Message::getMessageName() const
{
    return _messageName;
}

// Adds an empty row when the name is new, so use hasRow just to test. Adding can move the existing
// rows; do not hold a returned reference across a call with another name.
VariantRow& Message::operator[](const std::string& rowName)
{
    for (auto& [name, row] : _rows)
    {
        if (name == rowName)
            return row;
    }
    _rows.emplace_back(rowName, VariantRow());
    return _rows.back().second;
}

bool Message::hasRow(const std::string& rowName) const
{
    return std::any_of(_rows.begin(), _rows.end(), [&](const auto& entry) { return entry.first == rowName; });
}

std::vector<std::string> Message::getRowNames() const
{
    std::vector<std::string> names;
    names.reserve(_rows.size());
    for (const auto& entry : _rows)
        names.push_back(entry.first);
    return names;
}

void Message::setRawData(const RawDataPtr& payload)
{
    _payload = payload;
}

const std::uint8_t* Message::getRawData() const
{
    // An empty payload looks the same as none: null here and length 0 from getRawDataLen.
    if (!_payload || _payload->getTotalBytes() == 0)
        return nullptr;
    return _payload->getRawData();
}

std::size_t Message::getRawDataLen() const
{
    return _payload ? _payload->getTotalBytes() : 0;
}

RawDataPtr Message::getPayload() const
{
    return _payload;
}

RawDataPtr Message::flatten() const
{
    // Rows are small (a few status texts); writing each into its own buffer keeps
    // the row's binary form in one place.
    std::vector<RawData> rowBytes;
    rowBytes.reserve(_rows.size());
    // Fixed parts plus names. For names "ab" and "c" this is 4+2+4+2+4+1+4 = 21, and the payload
    // length below makes 25 with no rows or payload.
    std::size_t size = sizeof MESSAGE_MAGIC + 2 + 4 + _name.size() + 4 + _messageName.size() + 4;
    for (const auto& [name, row] : _rows)
    {
        rowBytes.emplace_back(row.getSize());
        if (!row.write(rowBytes.back()))
            return nullptr;
        size += 4 + name.size() + 4 + rowBytes.back().getTotalBytes();
    }
    // The payload length is written even when it is 0, since read expects it.
    size += 4 + getRawDataLen();
    // Null rather than bytes that every reader would refuse.
    if (size > MAX_BYTES || _rows.size() > std::numeric_limits<std::uint32_t>::max())
        return nullptr;

    auto buffer = std::make_shared<RawData>(size);
    ByteStream::Writer out(buffer->getRawData(), buffer->getTotalBytes());
    // The && chain stops at the first put that fails, and ok then skips everything after it.
    bool ok = out.putBytes(MESSAGE_MAGIC, sizeof MESSAGE_MAGIC) && out.putU16(MESSAGE_VERSION)
              && out.putString(_name) && out.putString(_messageName)
              && out.putU32(static_cast<std::uint32_t>(_rows.size()));
    for (std::size_t i = 0; ok && i < _rows.size(); ++i)
        ok = out.putString(_rows[i].first) && out.putSized(rowBytes[i].getRawData(), rowBytes[i].getTotalBytes());
    // The position must match the computed size exactly; a mismatch would leave unwritten bytes at
    // the end, which read refuses.
    ok = ok && out.putSized(getRawData(), getRawDataLen()) && out.position() == size;
    return ok ? buffer : nullptr;
}

bool Message::read(const std::uint8_t* bytes, std::size_t size)
{
    // Cleared up front, so a failed read leaves an empty message and not the previous content.
    _name.clear();
    _messageName.clear();
    _rows.clear();
    _payload.reset();
    if (!bytes || size > MAX_BYTES)
        return false;
    Message parsed;
    try
    {
        ByteStream::Reader in(bytes, size);
        std::uint16_t version = 0;
        std::uint32_t count = 0;
        // The count is held against the bytes left before any row is read: a row entry takes at
        // least 18 bytes, so 36 remaining bytes allow at most 2.
        if (!in.expect(MESSAGE_MAGIC, sizeof MESSAGE_MAGIC) || !in.getU16(version) || version != MESSAGE_VERSION
            || !in.getString(parsed._name) || !in.getString(parsed._messageName) || !in.getU32(count)
            || count > in.remaining() / MIN_ROW_ENTRY_BYTES)
            return false;
        // Reserves for at most 64 rows; beyond that the list grows as rows really parse, not on
        // the strength of the count alone.
        parsed._rows.reserve(std::min<std::size_t>(count, 64));
        std::unordered_set<std::string> seen; // hasRow is linear; the count may be large
        for (std::uint32_t i = 0; i < count; ++i)
        {
            std::string rowName;
            std::uint32_t length = 0;
            const std::uint8_t* rowBytes = nullptr;
            // A repeated name is refused, because lookup by name would only ever reach the first
            // such row. The set keeps its own copy, so rowName can be moved from afterwards.
            if (!in.getString(rowName) || !seen.insert(rowName).second || !in.getU32(length)
                || !in.getBytes(length, rowBytes))
                return false;
            parsed._rows.emplace_back(std::move(rowName), VariantRow());
            if (!parsed._rows.back().second.read(rowBytes, length))
                return false;
        }
        std::uint32_t payloadLength = 0;
        const std::uint8_t* payload = nullptr;
        // Bytes left over after the payload make the whole message invalid.
        if (!in.getU32(payloadLength) || !in.getBytes(payloadLength, payload) || in.remaining() != 0)
            return false;
        if (payloadLength > 0)
            parsed._payload = std::make_shared<RawData>(payload, payloadLength);
    }
    catch (const std::bad_alloc&)
    {
        // Running out of memory while parsing is reported like malformed input.
        return false;
    }
    // Reached only when everything has parsed, so a partly read message never shows in this
    // object.
    _name.swap(parsed._name);
    _messageName.swap(parsed._messageName);
    _rows.swap(parsed._rows);
    _payload.swap(parsed._payload);
    return true;
}

std::shared_ptr<Message> Message::fromBytes(const std::uint8_t* bytes, std::size_t size)
{
    auto message = std::make_shared<Message>();
    if (!message->read(bytes, size))
        return nullptr;
    return message;
}

} // namespace Nobrel::Data
