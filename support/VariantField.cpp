/*
 * Holds one value together with its type and converts it on reading. Int, Int64 and Bool share
 * _number, while text and bytes have members of their own, and _type says which member counts. The
 * getters switch on _type and fall back to 0, false or an empty result where no conversion
 * applies, so reading the wrong type does not fail. Text becomes a number through leadingDecimal,
 * and getInt narrows the result of getInt64.
 */
#include "support/VariantField.h"

#include <cctype>
#include <limits>

namespace Nobrel::Data {

namespace {

/// Leading decimal value of text (after blanks, with an optional sign), clamped
/// to the 64-bit range; 0 when text does not start with a number.
std::int64_t leadingDecimal(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
    {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate towards the sign's side so that the minimum is reachable.
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    {
        int digit = text[i] - '0';
        if (negative)
        {
            // Tests before multiplying, so the step itself cannot overflow. With value at
            // -922337203685477580 a digit 8 still fits and gives exactly the minimum, while a
            // digit 9 returns the clamped minimum.
            if (value < (min + digit) / 10)
                return min;
            value = value * 10 - digit;
        }
        else
        {
            if (value > (max - digit) / 10)
                return max;
            value = value * 10 + digit;
        }
    }
    return value;
}

// Values outside the range stick to its nearest end instead of wrapping: 3000000000 becomes
// 2147483647.
std::int32_t clampToInt32(std::int64_t value)
{
    constexpr std::int64_t max = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value > max ? max : value < min ? min : value);
}

// Only text is lowered, so word must be given in lower case. Both must end together: neither "tru"
// nor "trues" matches "true".
bool equalsIgnoringCase(const std::string& text, const char* word)
{
    std::size_t i = 0;
    for (; i < text.size() && word[i] != '\0'; ++i)
    {
        if (std::tolower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(word[i]))
            return false;
    }
    return i == text.size() && word[i] == '\0';
}

} // namespace

VariantField::VariantField() = default;

VariantField::VariantField(std::int32_t value)
    : _type(Type::Int)
    , _number(value)
{
}

VariantField::VariantField(std::int64_t value)
    : _type(Type::Int64)
    , _number(value)
{
}

VariantField::VariantField(const std::string& value)
    : _type(Type::String)
    , _text(value)
{
}

// A null pointer gives an empty String field, not an Empty one.
VariantField::VariantField(const char* value)
    : _type(Type::String)
    , _text(value ? value : "")
{
}

VariantField::VariantField(const RawData& value)
    : _type(Type::Raw)
    , _raw(value)
{
}

VariantField::VariantField(bool value)
    : _type(Type::Bool)
    , _number(value ? 1 : 0)
{
}

VariantField::~VariantField() = default;

VariantField::Type VariantField::getType() const
{
    return _type;
}

std::int32_t VariantField::getInt() const
{
    return clampToInt32(getInt64());
}

std::int64_t VariantField::getInt64() const
{
    switch (_type)
    {
    case Type::Int:
    case Type::Int64:
    case Type::Bool:
        return _number;
    case Type::String:
        return leadingDecimal(_text);
    case Type::Raw:
    case Type::Empty:
        break;
    }
    return 0;
}

std::string VariantField::getString() const
{
    switch (_type)
    {
    case Type::Int:
    case Type::Int64:
        return std::to_string(_number);
    case Type::Bool:
        return _number != 0 ? "true" : "false";
    case Type::String:
        return _text;
    case Type::Raw:
        // An empty buffer returns here, so its data pointer is not used.
        if (_raw.getTotalBytes() == 0)
            return std::string();
        return std::string(reinterpret_cast<const char*>(_raw.getRawData()), _raw.getTotalBytes());
    case Type::Empty:
        break;
    }
    return std::string();
}

bool VariantField::getBool() const
{
    switch (_type)
    {
    case Type::Int:
    case Type::Int64:
    case Type::Bool:
        return _number != 0;
    case Type::String:
        return equalsIgnoringCase(_text, "true") || equalsIgnoringCase(_text, "yes") || _text == "1";
    case Type::Raw:
    case Type::Empty:
        break;
    }
    return false;
}

const RawData& VariantField::getRawData() const
{
    // Shared by all fields that are not Raw, so the returned reference stays valid. For a Raw
    // field it refers to the field's own bytes and lives only as long as the field.
    static const RawData empty;
    return _type == Type::Raw ? _raw : empty;
}

bool VariantField::operator==(const VariantField& other) const
{
    // No conversion takes place here: Int 1 and Int64 1 differ although getInt gives 1 for both.
    // Two Empty fields are equal.
    if (_type != other._type)
        return false;
    switch (_type)
    {
    case Type::Int:
    case Type::Int64:
    case Type::Bool:
        return _number == other._number;
    case Type::String:
        return _text == other._text;
    case Type::Raw:
        return _raw == other._raw;
    case Type::Empty:
        break;
    }
    return true;
}

} // namespace Nobrel::Data
