#pragma once

#include "support/RawData.h"
#include "support/VariantField.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace Nobrel::Data {

/// Named fields in insertion order.
///
/// Binary form (records, message rows), little-endian:
///   "NVRW" | u16 version (1) | u32 field count |
///   per field: u32 name length | name | u8 type | value
///   value: Int i32, Int64 i64, Bool u8, String/Raw u32 length + bytes, Empty nothing.
/// File form: a small XML document (see write(path)).
///
/// Not safe for concurrent use.
class VariantRow
{
public:
    /// Inputs larger than this are refused by read (bytes and files).
    static constexpr std::size_t MAX_BYTES = 256u * 1024u * 1024u;
    static constexpr std::size_t MAX_FILE_BYTES = 1024u * 1024u;

    VariantRow();
    virtual ~VariantRow();

    /// The field of that name, created empty when missing.
    VariantField& operator[](const std::string& name);
    /// The field of that name; throws Nobrel::Exception when missing.
    const VariantField& operator[](const std::string& name) const;

    bool hasField(const std::string& name) const;
    std::size_t getNumFields() const;
    /// Names in insertion order.
    std::vector<std::string> getFieldNames() const;
    void clear();

    /// Bytes of the binary form that write produces.
    std::size_t getSize() const;

    /// Writes the binary form at the start of buffer; false when it does not fit.
    bool write(RawData& buffer) const;
    /// Replaces the row with the binary form read from buffer; false (row left
    /// empty) on malformed input, trailing bytes included.
    bool read(const RawData& buffer);
    bool read(const std::uint8_t* bytes, std::size_t size);

    /// Writes the XML file form through a temporary file and a rename, so a crash
    /// never leaves half a file.
    bool write(const std::string& path) const;
    /// Reads the XML file form; false (row left empty) when missing or malformed.
    bool read(const std::string& path);

    bool operator==(const VariantRow& other) const;

private:
    std::vector<std::pair<std::string, VariantField>> _fields;
    std::map<std::string, std::size_t> _index;
};

} // namespace Nobrel::Data
