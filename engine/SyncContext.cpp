/*
 * Gives the steps of a cycle their shared state, turns record paths into disk paths, and either
 * writes activity entries at once or gathers them until flush().
 */
#include "engine/SyncContext.h"

#include "local/FSSyncDB.h"
#include "local/FSSyncRecord.h"
#include "platform/Platform.h"

#include <algorithm>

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

// db copies the pointer before activities moves it away. Members are initialised in the order they
// are declared, so activities must stay declared after db, or db would end up null.
SyncContext::SyncContext(Platform::FileSystem& fileSystem, const std::string& sync, const std::string& data,
                         std::shared_ptr<FSSyncDB> database, SyncReport& syncReport)
    : fs(fileSystem), syncFolder(sync), dataFolder(data), db(database), report(syncReport),
      activities(std::move(database))
{
}

std::string SyncContext::cacheFolder() const
{
    return dataFolder + Platform::Platform::instance().pathSeparator() + ".nobrelcache";
}

std::string SyncContext::localPathOf(const std::string& root, const std::string& relativePath)
{
    if (relativePath.empty())
        return root;
    // Records keep "\\" between names; the disk wants the system's separator.
    const char separator = Platform::Platform::instance().pathSeparator();
    std::string native = relativePath;
    // On a system that separates with "/", root "/data" and record path "docs\a.txt" give
    // "/data/docs/a.txt".
    std::replace(native.begin(), native.end(), '\\', separator);
    return root + separator + native;
}

} // namespace Nobrel::Sync
