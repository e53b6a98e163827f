/*
 * Keeps an account's records in the database and its files on disk in step. open has to succeed
 * before uploads, downloads or commits, since it creates the tree and staging objects they use.
 * Uploads gather in the staging folder; commit merges the client's records into a freshly loaded
 * store, checks them against the staged files, writes a journal, saves the store and then lets the
 * journal move the files. A journal found by the next open tells how far an interrupted commit
 * got. The atomic _liveBytes gives uploads the recorded size without waiting for a running commit.
 */
#include "server/AccountStore.h"

#include "server/CommitJournal.h"
#include "server/PathGuard.h"
#include "support/DataSyncManager.h"
#include "support/DataSyncStore.h"
#include "support/DataSyncStrategy.h"
#include "support/Exception.h"
#include "support/Util.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace Nobrel::Server {

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::get("Server");
}

// Records carry backslashes in their paths (see stagedRecords), while PathGuard, the journal and
// the maps in commit work with "/".
std::string wirePath(const Sync::FSSyncRecordPtr& record)
{
    return Sync::toForwardSlashes(record->getFullPath());
}

std::int64_t liveBytes(const DataSync::DataSyncStore& store)
{
    std::int64_t total = 0;
    for (const auto& [id, base] : store.getRecords())
    {
        // Type 1 is a file and type 0 a folder. Deleted records stay in the store but add nothing,
        // and a size below zero cannot lower the total.
        auto record = Sync::asFSSyncRecord(base);
        if (record && !record->isDeleted() && record->getType() == 1 && record->getSize() > 0)
            total += record->getSize();
    }
    return total;
}

/// True when the map holds path itself or anything beneath it.
template <typename Map>
bool liveAtOrBelow(const Map& live, const std::string& path)
{
    if (live.count(path))
        return true;
    // Keys beneath path share the prefix "path/" and sort together, so looking at the first key
    // from there on is enough. For "a" with keys "a-b" and "a/x", the search passes "a-b" and
    // lands on "a/x"; with only "ab" it lands there and the prefix test fails.
    auto it = live.lower_bound(path + "/");
    return it != live.end() && it->first.compare(0, path.size() + 1, path + "/") == 0;
}

std::size_t depth(const std::string& path)
{
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

} // namespace

// Only keeps the settings and joins root and account name; _tree and _staging stay null until open
// creates them.
AccountStore::AccountStore(const AccountConfig& config, const std::string& serverRoot,
                           std::chrono::milliseconds lockExpiry, StagingLimits staging)
    : _config(config), _dir((fs::path(serverRoot) / config.name).string()), _stagingLimits(staging),
      _lock(lockExpiry)
{
}

AccountStore::~AccountStore() = default;

const AccountConfig& AccountStore::config() const
{
    return _config;
}

SyncLock& AccountStore::syncLock()
{
    return _lock;
}

const std::string& AccountStore::accountDir() const
{
    return _dir;
}

const NoFollowTree& AccountStore::tree() const
{
    return *_tree;
}

std::string AccountStore::journalPath() const
{
    return (fs::path(_dir) / "commit.journal").string();
}

bool AccountStore::open(std::string& error)
{
    std::error_code ec;
    fs::create_directories(fs::path(_dir) / FILES, ec);
    fs::create_directories(fs::path(_dir) / STAGING, ec);
    // The error codes above are not looked at: what counts is whether both folders exist now,
    // newly made or from an earlier run.
    if (!fs::is_directory(fs::path(_dir) / FILES) || !fs::is_directory(fs::path(_dir) / STAGING))
    {
        error = "cannot create the folders of account " + _config.name + " in " + _dir;
        return false;
    }
    _tree = std::make_unique<NoFollowTree>(_dir);
    if (!_tree->valid())
    {
        error = "cannot open the folder of account " + _config.name + ": " + NoFollowTree::errorText();
        return false;
    }
    _staging = std::make_unique<StagingArea>(*_tree, NoFollowTree::Parts{STAGING}, _stagingLimits, _config.name);
    if (!_db.openDB((fs::path(_dir) / "sync.db").string(), ""))
    {
        error = "cannot open the database of account " + _config.name;
        return false;
    }
    if (fs::exists(journalPath(), ec))
    {
        CommitJournal journal;
        std::string status;
        // commit stores in the journal the status set that the database will have after its save.
        // If the two are equal, the save went through and only the file moves are left to do; if
        // not, the records are still the old ones and the moves must not happen.
        _db.getStatusSet(status);
        if (!journal.read(journalPath()))
            logger().error("Account " + _config.name + ": unreadable commit journal dropped");
        else if (status == journal.expectedStatus)
        {
            logger().warning("Account " + _config.name + ": finishing a commit interrupted by a stop");
            journal.apply(*_tree);
        }
        else
            logger().warning("Account " + _config.name + ": dropping the journal of a commit that never saved");
        // Removed only after apply has returned: a stop during apply leaves the journal for the
        // next open, so its steps have to bear being run twice.
        fs::remove(journalPath(), ec);
    }
    DataSync::DataSyncStore store;
    if (_db.loadDataStore(PEER, store))
        _liveBytes = liveBytes(store);
    std::lock_guard<std::mutex> guard(_mutex);
    sweepStaging();
    return true;
}

void AccountStore::sweepStaging()
{
    _staging->sweep(std::time(nullptr));
}

std::string AccountStore::stagingFolder(const std::string& clientId)
{
    // The encoded form is what gets checked, as that is the name used on disk. Callers take an
    // empty result as a refusal.
    std::string encoded = PathGuard::encodeClientId(clientId);
    if (!PathGuard::isSafeComponent(encoded))
        return {};
    return std::string(STAGING) + "/" + encoded;
}

bool AccountStore::committedPath(const std::string& clientPath, NoFollowTree::Parts& parts) const
{
    // At least two components are needed, so "files" alone is refused while "files/a/b.txt"
    // passes. parts may have been filled even when the result is false.
    if (!PathGuard::split(clientPath, parts) || parts.size() < 2 || parts[0] != FILES)
        return false;
    return true;
}

bool AccountStore::stagedPath(const std::string& clientId, const std::string& relativePath,
                              NoFollowTree::Parts& parts) const
{
    std::string folder = stagingFolder(clientId);
    std::vector<std::string> rel;
    if (folder.empty() || !PathGuard::split(relativePath, rel))
        return false;
    // The relative path is split on its own and appended after the two fixed components, so it can
    // only name something beneath this client's folder.
    parts = {STAGING, PathGuard::encodeClientId(clientId)};
    parts.insert(parts.end(), rel.begin(), rel.end());
    return true;
}

bool AccountStore::uploadFolder(const std::string& clientPath, NoFollowTree::Parts& parts) const
{
    std::string path = clientPath;
    // One trailing slash is dropped, so "staging/c1/" gives the parts "staging" and "c1". Both
    // must be there, because beginUpload and endUpload take the client from part 1.
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    return PathGuard::split(path, parts) && parts.size() >= 2 && parts[0] == STAGING;
}

FileDescriptor AccountStore::openCommitted(const NoFollowTree::Parts& parts, std::int64_t& size)
{
    // Waits for a running commit to finish moving files. The size is then taken from the open
    // descriptor rather than the path, so it belongs to the very file that is returned.
    std::lock_guard<std::mutex> guard(_mutex);
    FileDescriptor file = _tree->openFile(parts, O_RDONLY);
    struct stat st{};
    if (!file.valid() || ::fstat(file.get(), &st) != 0)
        return FileDescriptor();
    size = static_cast<std::int64_t>(st.st_size);
    return file;
}

bool AccountStore::fileSize(const NoFollowTree::Parts& parts, std::int64_t& size) const
{
    // Takes no lock: commit calls this while holding _mutex, which is not recursive.
    return _tree->kind(parts, &size) == NoFollowTree::Kind::File;
}

std::int64_t AccountStore::beginUpload(const NoFollowTree::Parts& folder)
{
    // Asked before locking, so an upload with no sweep due does not wait for a commit.
    if (_staging->sweepDue(std::time(nullptr)))
    {
        std::lock_guard<std::mutex> guard(_mutex);
        sweepStaging();
    }
    return _staging->reserve(folder.at(1), _config.quota, _liveBytes);
}

void AccountStore::endUpload(const NoFollowTree::Parts& folder, std::int64_t reserved, std::int64_t growth)
{
    _staging->release(folder.at(1), reserved, growth);
}

std::vector<Sync::FSSyncRecordPtr> AccountStore::stagedRecords(const std::string& clientId, std::size_t limit)
{
    std::vector<Sync::FSSyncRecordPtr> records;
    std::string folder = stagingFolder(clientId);
    if (folder.empty())
        return records;
    _tree->forEachFile({STAGING, PathGuard::encodeClientId(clientId)},
                       [&](const NoFollowTree::Parts& parts, std::int64_t size, std::int64_t modifiedSeconds) {
                           // The callback cannot end the walk; past the limit the remaining files
                           // are visited but not added.
                           if (records.size() >= limit)
                               return;
                           // Parts "a" and "b.txt" give rel "a/b.txt" and parent "a"; a file at
                           // the top has an empty parent. The time is scaled from seconds to
                           // microseconds, 5 becoming 5000000.
                           std::string rel = PathGuard::join(parts);
                           std::string parent = PathGuard::join(NoFollowTree::Parts(parts.begin(), parts.end() - 1));
                           auto record = std::make_shared<Sync::FSSyncRecord>(
                               Util::createUUIDFromString(rel), 1, parts.back(), Sync::toBackslashes(parent),
                               Sync::toBackslashes(rel), size, Sync::toRecordTime(modifiedSeconds * 1000000), "",
                               "", "");
                           // A stamp is required by the record format; these records never enter a store.
                           record->setUpdated(1, PEER);
                           record->setCreated(1, PEER);
                           records.push_back(record);
                       });
    return records;
}

bool AccountStore::loadStore(DataSync::DataSyncStore& store)
{
    // For callers without the lock only; commit already holds it and so asks _db directly.
    std::lock_guard<std::mutex> guard(_mutex);
    return _db.loadDataStore(PEER, store);
}

std::int64_t AccountStore::usedBytes()
{
    DataSync::DataSyncStore store;
    // A failed load yields 0 as well, which a caller cannot tell from an empty account.
    if (!loadStore(store))
        return 0;
    return liveBytes(store);
}

AccountStore::CommitResult AccountStore::commit(const std::string& clientId,
                                                const DataSync::DataSyncStatusSet& senderStatus,
                                                const DataSync::DataSyncStatusSet& receiverStatus,
                                                std::vector<DataSync::DataSyncRecordPtr> records)
{
    const std::string staging = stagingFolder(clientId);
    if (staging.empty())
        return {false, "badpath", 0};
    // These checks need nothing but the arguments, so they run before the lock is taken. The later
    // loops rely on them: they use the converted records without testing for null again.
    for (const auto& base : records)
    {
        auto record = Sync::asFSSyncRecord(base);
        if (!record || (record->getType() != 0 && record->getType() != 1) || record->getSize() < 0)
            return {false, "badrecord", 0};
        std::vector<std::string> parts;
        if (!PathGuard::split(wirePath(record), parts) || record->getName() != parts.back())
            return {false, "badpath", 0};
    }

    // Held to the end, so that the store loaded here is still the current one when it is saved and
    // the files are moved.
    std::lock_guard<std::mutex> guard(_mutex);
    DataSync::DataSyncStore store;
    if (!_db.loadDataStore(PEER, store))
        return {false, "servererror", 0};
    const std::int64_t before = liveBytes(store);

    DataSync::DataSyncStatistics stats;
    // The merge changes only the local store. Every refusal from here up to the save simply drops
    // it and leaves the database as it was.
    if (!DataSync::DataSyncManager::applyDeltaRecordSet(store, senderStatus, receiverStatus, clientId,
                                                        DataSync::RefuseConflictSyncStrategy(), records, stats))
        return {false, "conflict", 0};

    // The tree on disk can only hold one thing per path, and only folders have
    // children.
    std::map<std::string, int> live;
    for (const auto& [id, base] : store.getRecords())
    {
        auto record = Sync::asFSSyncRecord(base);
        if (!record || record->isDeleted())
            continue;
        // The store is keyed by id, so two live records may name one path; the second emplace then
        // fails.
        if (!live.emplace(wirePath(record), record->getType()).second)
            return {false, "duplicatepath", 0};
    }
    for (const auto& [path, type] : live)
    {
        // Visits each ancestor: for "a/b/c" first "a/b", then "a". A live one must be a folder,
        // while one without a record is let pass. The test pos > 0 keeps pos - 1 from wrapping
        // round to npos, which would restart the search at the end.
        for (std::size_t pos = path.rfind('/'); pos != std::string::npos && pos > 0;
             pos = path.rfind('/', pos - 1))
        {
            auto it = live.find(path.substr(0, pos));
            if (it != live.end() && it->second != 0)
                return {false, "badrecord", 0};
        }
    }

    // Being over the quota refuses only a commit that also grows the account. With a quota of 100,
    // going from 150 to 120 is accepted, so a client can work its way down; a quota of 0 sets no
    // limit.
    const std::int64_t after = liveBytes(store);
    // Staged bytes stay within the quota on their own; a commit moves them into
    // the tree, so only the live files are weighed here.
    if (_config.quota > 0 && after > _config.quota && after > before)
        return {false, "exceededsyncsize", 0};

    std::vector<Sync::FSSyncRecordPtr> removals;
    std::vector<Sync::FSSyncRecordPtr> folders;
    std::vector<Sync::FSSyncRecordPtr> files;
    for (const auto& base : records)
    {
        auto record = Sync::asFSSyncRecord(base);
        if (record->isDeleted())
            removals.push_back(record);
        else if (record->getType() == 0)
            folders.push_back(record);
        else
            files.push_back(record);
    }
    // The server never records a file it does not hold.
    for (const auto& record : files)
    {
        // Checked before the journal is written, so that a missing or partly uploaded file refuses
        // the commit while nothing has moved yet.
        NoFollowTree::Parts staged;
        std::int64_t size = -1;
        if (!stagedPath(clientId, wirePath(record), staged) || !fileSize(staged, size) || size != record->getSize())
            return {false, "missingcontent", 0};
    }

    CommitJournal journal;
    // Has to be taken after the merge: open compares it with the database to learn whether the
    // save below took place.
    journal.expectedStatus = store.getSyncStatusSet().toString();
    // Deepest first, so "a/b" is removed before "a".
    std::sort(removals.begin(), removals.end(),
              [](const auto& a, const auto& b) { return depth(wirePath(a)) > depth(wirePath(b)); });
    for (const auto& record : removals)
    {
        // A folder whose children still live elsewhere in the store stays.
        if (!liveAtOrBelow(live, wirePath(record)))
            journal.remove(std::string(FILES) + "/" + wirePath(record));
    }
    // A path sorts before the longer ones it begins, so "a" is made before "a/b".
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return wirePath(a) < wirePath(b); });
    for (const auto& record : folders)
        journal.makeDir(std::string(FILES) + "/" + wirePath(record));
    for (const auto& record : files)
        journal.move(staging + "/" + wirePath(record), std::string(FILES) + "/" + wirePath(record),
                     record->getModified());
    // What is left in the client's staging area is stale once its transaction is in.
    journal.remove(staging);

    // Must be on disk before the save. Otherwise a stop right after the save would leave records
    // of files still in staging, with nothing to tell the next open to move them.
    if (!journal.write(journalPath()))
    {
        logger().error("Account " + _config.name + ": cannot write the commit journal");
        return {false, "servererror", 0};
    }
    int count = 0;
    bool saved = false;
    try
    {
        // This save decides the transaction: a stop before it makes open drop the journal, a stop
        // after it makes open finish the moves.
        saved = _db.saveDataStore(store, count);
    }
    catch (const Nobrel::Exception& e)
    {
        logger().error("Account " + _config.name + ": saving the store failed: " + e.message());
    }
    std::error_code ec;
    if (!saved)
    {
        // The database kept its old state, so the moves must not be carried out. A thrown
        // Nobrel::Exception ends up here too.
        fs::remove(journalPath(), ec);
        return {false, "servererror", 0};
    }
    // Updated only once the save has succeeded, so uploads are never weighed against a refused
    // commit.
    _liveBytes = after;
    if (!journal.apply(*_tree))
        logger().error("Account " + _config.name + ": some files of a saved transaction could not be put in place");
    // The journal's last step removes the client's staging folder, so what the staging area has
    // noted for that client goes as well.
    _staging->forget(PathGuard::encodeClientId(clientId));
    fs::remove(journalPath(), ec);
    logger().information("Account " + _config.name + ": transaction of " + clientId + " committed, " +
                         std::to_string(stats.accepted) + " of " + std::to_string(stats.received) +
                         " records accepted");
    return {true, "", stats.accepted};
}

} // namespace Nobrel::Server
