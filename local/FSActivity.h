#pragma once

#include <Poco/DateTime.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Nobrel::Sync {

/// One entry of the activity log. The date-time (UTC) is the moment of the event.
class FSActivity : public Poco::DateTime
{
public:
    enum Type : std::int32_t
    {
        TYPE_DOWNLOAD = 1,
        TYPE_UPLOAD = 2,
        TYPE_CONFLICT = 3,
        TYPE_DELETE = 4,
        TYPE_ERROR = 5,
    };

    /// A new entry at the current time, itemId 0.
    FSActivity(std::int32_t level, std::int32_t type, const std::string& message, const std::string& fullPath,
               const std::string& friendly);
    /// An entry read from a row; date is "YYYY-MM-DD HH:MM:SS" (UTC). An
    /// unparsable date leaves the time at the epoch.
    FSActivity(std::int32_t itemId, std::int32_t level, std::int32_t type, const std::string& message,
               const std::string& fullPath, const std::string& date, const std::string& friendly);
    ~FSActivity();

    std::int32_t getLevel() const;
    std::int32_t getType() const;
    const std::string& getMessage() const;
    /// "\" form.
    const std::string& getFullPath() const;
    std::int32_t getItemId() const;
    void setItemId(std::int32_t itemId);
    const std::string& getFriendly() const;

    /// The stored DATE text: "YYYY-MM-DD HH:MM:SS" in UTC.
    std::string getDateText() const;
    /// "Download", "Upload", "Conflict", "Delete" or "Error".
    static std::string typeName(std::int32_t type);

private:
    std::int32_t _level;
    std::int32_t _type;
    std::string _message;
    std::string _fullPath;
    std::int32_t _itemId;
    std::string _friendly;
};

using FSActivityPtr = std::shared_ptr<FSActivity>;

} // namespace Nobrel::Sync
