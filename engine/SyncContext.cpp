#include "engine/SyncContext.h"

#include "local/FSSyncDB.h"
#include "local/FSSyncRecord.h"

namespace Nobrel::Sync {

void ActivityRecorder::record(const FSActivity& entry)
{
    if (_batch)
    {
        _pending.push_back(entry);
        return;
    }
    FSActivity copy(entry);
    if (_db)
        _db->addActivity(copy);
}

void ActivityRecorder::flush()
{
    _batch = false;
    if (_db && !_pending.empty())
        _db->addActivities(_pending);
    _pending.clear();
}

SyncContext::SyncContext(Platform::FileSystem& fileSystem, const std::string& sync, const std::string& data,
                         std::shared_ptr<FSSyncDB> database, SyncReport& syncReport)
    : fs(fileSystem), syncFolder(sync), dataFolder(data), db(database), report(syncReport),
      activities(std::move(database))
{
}

std::string SyncContext::cacheFolder() const
{
    return dataFolder + "/.nobrelcache";
}

std::string SyncContext::localPathOf(const std::string& root, const std::string& relativePath)
{
    if (relativePath.empty())
        return root;
    return root + "/" + toForwardSlashes(relativePath);
}

} // namespace Nobrel::Sync
