/*
 * Implements one activity log entry whose time is its own Poco::DateTime base. A new entry takes
 * the current time; one rebuilt from a database row gets its time from the stored text through
 * parseDateText. getDateText writes the same form back, so a stored time survives the round trip
 * to the second. Apart from the item id, the class offers no setter for its fields.
 */
#include "local/FSActivity.h"

#include <Poco/DateTimeFormatter.h>

#include <cctype>

namespace Nobrel::Sync {

namespace {

// Reads the stored form "YYYY-MM-DD HH:MM:SS" exactly; anything else is refused
// rather than half-read.
bool parseDateText(const std::string& text, Poco::DateTime& out)
{
    // 'd' stands for a digit, other characters for themselves; the - 1 drops the terminating zero,
    // so the length must be 19.
    static const char pattern[] = "dddd-dd-dd dd:dd:dd";
    if (text.size() != sizeof(pattern) - 1)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (pattern[i] == 'd' ? !digit : text[i] != pattern[i])
            return false;
    }
    auto number = [&text](std::size_t pos, std::size_t len) { return std::stoi(text.substr(pos, len)); };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // Digits alone are not enough: 2023-02-30 fits the pattern but is no date, and assign() would
    // throw on it.
    if (!Poco::DateTime::isValid(year, month, day, hour, minute, second))
        return false;
    out.assign(year, month, day, hour, minute, second);
    return true;
}

} // namespace

// The default-constructed base supplies the current time; item id 0 stands until an insert has
// given one.
FSActivity::FSActivity(std::int32_t level, std::int32_t type, const std::string& message, const std::string& fullPath,
                       const std::string& friendly)
    : _level(level)
    , _type(type)
    , _message(message)
    , _fullPath(fullPath)
    , _itemId(0)
    , _friendly(friendly)
{
}

FSActivity::FSActivity(std::int32_t itemId, std::int32_t level, std::int32_t type, const std::string& message,
                       const std::string& fullPath, const std::string& date, const std::string& friendly)
    : Poco::DateTime(1970, 1, 1)
    , _level(level)
    , _type(type)
    , _message(message)
    , _fullPath(fullPath)
    , _itemId(itemId)
    , _friendly(friendly)
{
    parseDateText(date, *this);
}

FSActivity::~FSActivity() = default;

std::int32_t FSActivity::getLevel() const
{
    return _level;
}

std::int32_t FSActivity::getType() const
{
    return _type;
}

const std::string& FSActivity::getMessage() const
{
    return _message;
}

const std::string& FSActivity::getFullPath() const
{
    return _fullPath;
}

std::int32_t FSActivity::getItemId() const
{
    return _itemId;
}

void FSActivity::setItemId(std::int32_t itemId)
{
    _itemId = itemId;
}

const std::string& FSActivity::getFriendly() const
{
    return _friendly;
}

std::string FSActivity::getDateText() const
{
    // Whole seconds: this form sorts by time as text, which the log's ordering and
    // trimming rely on.
    return Poco::DateTimeFormatter::format(*this, "%Y-%m-%d %H:%M:%S");
}

std::string FSActivity::typeName(std::int32_t type)
{
    // Unknown values share the default with TYPE_DOWNLOAD, so a row with an odd type still gets a
    // name.
    switch (type)
    {
    case TYPE_UPLOAD:
        return "Upload";
    case TYPE_CONFLICT:
        return "Conflict";
    case TYPE_DELETE:
        return "Delete";
    case TYPE_ERROR:
        return "Error";
    default:
        return "Download";
    }
}

} // namespace Nobrel::Sync
