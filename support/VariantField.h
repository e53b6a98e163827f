#pragma once

#include "support/RawData.h"

#include <cstdint>
#include <string>

namespace Nobrel::Data {

/// One typed value of a VariantRow. Getters convert between types where that is
/// meaningful (a number read as text gives its decimal form; a text read as a
/// number gives its leading decimal value or 0; a text read as bool is true for
/// "true", "yes" and "1", any letter case).
class VariantField
{
public:
    enum class Type : std::uint8_t
    {
        Empty = 0,
        Int = 1,
        Int64 = 2,
        String = 3,
        Raw = 4,
        Bool = 5,
    };

    VariantField();
    VariantField(std::int32_t value);
    VariantField(std::int64_t value);
    VariantField(const std::string& value);
    VariantField(const char* value);
    VariantField(const RawData& value);
    VariantField(bool value);
    virtual ~VariantField();

    Type getType() const;

    std::int32_t getInt() const;
    std::int64_t getInt64() const;
    std::string getString() const;
    bool getBool() const;
    /// The bytes of a Raw field; an empty buffer for any other type.
    const RawData& getRawData() const;

    bool operator==(const VariantField& other) const;

private:
    Type _type = Type::Empty;
    std::int64_t _number = 0;
    std::string _text;
    RawData _raw;
};

} // namespace Nobrel::Data
