#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Nobrel {

/// One record of named texts: a server XML answer's record, or the client's
/// configuration record ("url", "profile", "sha1password", ...).
using RecordMap = std::shared_ptr<std::map<std::string, std::string>>;
using RecordList = std::vector<RecordMap>;

/// A new empty record.
inline RecordMap makeRecord()
{
    return std::make_shared<std::map<std::string, std::string>>();
}

/// The field's text, or empty when the record is null or lacks it.
inline std::string recordValue(const RecordMap& record, const std::string& name)
{
    if (!record)
        return {};
    auto it = record->find(name);
    return it == record->end() ? std::string() : it->second;
}

} // namespace Nobrel
