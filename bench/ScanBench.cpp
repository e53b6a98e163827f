// Scan benchmark over a tree of small files.
//   ScanBench prepare DIR DB COUNT  creates COUNT files (1000 a folder), stores a
//                                    record for each as the scan would, then runs
//                                    one scan to settle whatever the seed missed.
//   ScanBench scan DIR DB           one no-change scan, timed, in a fresh process
//                                    so the peak memory belongs to it alone.
//   ScanBench hold DB               loads the stored records and reports the
//                                    memory that takes.
// The seed bypasses the per-scan limit of 1000 new files, which would otherwise
// take a hundred scans to record a tree of 100,000 files.
#include "local/FSSyncDB.h"
#include "local/FSSyncRecord.h"
#include "local/FolderCacheActivity.h"
#include "support/DataSyncStore.h"
#include "support/Timing.h"
#include "support/Util.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using namespace Nobrel;
using namespace Nobrel::Sync;

namespace {

const char* const kClientId = "bench";

/// A field of /proc/self/status in KiB, or -1.
long statusKiB(const std::string& field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
    {
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

double secondsSince(std::chrono::steady_clock::time_point begin)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

/// One whole scan; returns its seconds and sets changes.
double runScan(const std::string& root, const std::shared_ptr<FSSyncDB>& db, int& changes, bool& limited)
{
    FolderCacheActivity activity(root, db, kClientId, "Bench", "NOBREL_LINUX", "");
    const auto begin = std::chrono::steady_clock::now();
    if (!activity.start())
        return -1;
    activity.wait();
    const double seconds = secondsSince(begin);
    changes = activity.getChanges();
    limited = activity.isLimitReached();
    return seconds;
}

int prepare(const std::string& root, const std::string& dbPath, long count)
{
    auto db = std::make_shared<FSSyncDB>();
    if (!db->openDB(dbPath, ""))
        return 1;
    DataSync::DataSyncStore store;
    if (!db->loadDataStore(kClientId, store))
        return 1;
    const std::string content(16, 'x');
    long made = 0;
    for (int folderIndex = 0; made < count; ++folderIndex)
    {
        const std::string folderName = "d" + std::to_string(folderIndex);
        const std::string folderAbsolute = root + "/" + folderName;
        fs::create_directory(folderAbsolute);
        for (int i = 0; i < 1000 && made < count; ++i, ++made)
        {
            const std::string name = "f" + std::to_string(i) + ".dat";
            const std::string absolute = folderAbsolute + "/" + name;
            std::ofstream(absolute, std::ios::binary) << content;
            std::int64_t modified = 0;
            if (!fileModifiedTime(absolute, modified))
                return 1;
            const std::string relative = folderName + "\\" + name;
            store.addNewRecord(std::make_shared<FSSyncRecord>(Util::createUUIDFromString(toForwardSlashes(relative)),
                                                              1, name, folderName, relative,
                                                              static_cast<std::int64_t>(content.size()), modified,
                                                              attribsFromFile(absolute), "", "Bench"));
        }
        store.addNewRecord(std::make_shared<FSSyncRecord>(Util::createUUIDFromString(folderName), 0, folderName, "",
                                                          folderName, 0, 0, "", "", "Bench"));
    }
    int saved = 0;
    if (!db->saveDataStore(store, saved))
        return 1;
    int changes = 0;
    bool limited = false;
    const double seconds = runScan(root, db, changes, limited);
    std::printf("prepared %ld files, %d records seeded; settling scan %.3f s, %d changes%s\n", made, saved, seconds,
                changes, limited ? " (limit reached)" : "");
    db->closeDB();
    return 0;
}

int scanOnce(const std::string& root, const std::string& dbPath)
{
    auto db = std::make_shared<FSSyncDB>();
    if (!db->openDB(dbPath, ""))
        return 1;
    int changes = 0;
    bool limited = false;
    const double scanSeconds = runScan(root, db, changes, limited);
    std::printf("scan_seconds=%.6f changes=%d limited=%d scan_peak_kib=%ld\n", scanSeconds, changes,
                limited ? 1 : 0, statusKiB("VmHWM"));
    db->closeDB();
    return changes == 0 ? 0 : 3;
}

/// Loads the records as the client holds them between scans, in a process of its
/// own: the scan's thread arena would otherwise stay resident and count twice.
int hold(const std::string& dbPath)
{
    auto db = std::make_shared<FSSyncDB>();
    if (!db->openDB(dbPath, ""))
        return 1;
    DataSync::DataSyncStore store;
    const auto begin = std::chrono::steady_clock::now();
    if (!db->loadDataStore(kClientId, store))
        return 1;
    const double loadSeconds = secondsSince(begin);
    std::printf("records=%zu load_seconds=%.6f held_rss_kib=%ld held_peak_kib=%ld\n", store.getRecords().size(),
                loadSeconds, statusKiB("VmRSS"), statusKiB("VmHWM"));
    db->closeDB();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Timing timing = Timing::current();
    timing.scanStartDelayMs = 0;
    Timing::set(timing);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "prepare" && argc == 5)
        return prepare(argv[2], argv[3], std::atol(argv[4]));
    if (mode == "scan" && argc == 4)
        return scanOnce(argv[2], argv[3]);
    if (mode == "hold" && argc == 3)
        return hold(argv[2]);
    std::fprintf(stderr, "usage: ScanBench prepare DIR DB COUNT | ScanBench scan DIR DB | ScanBench hold DB\n");
    return 2;
}
