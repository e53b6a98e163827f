/*
 * Walks the sync folder on a background thread and brings the records in line with what is on
 * disk. A scan loads the records into a store, lists the folder tree, then compares each folder's
 * listing with them: new and changed entries are recorded, entries that are gone are collected and
 * settled after the walk. The store is saved near the end, and a return before that leaves its
 * changes unsaved. The index by parent points into the store, so it is good for one scan only.
 * Guard and exclusions are to be set before start.
 */
#include "local/FolderCacheActivity.h"

#include "local/FSSyncDB.h"
#include "local/FSActivity.h"
#include "local/FSSyncRecord.h"
#include "local/IgnoreRules.h"
#include "local/SyncFolderMark.h"
#include "platform/FileSystem.h"
#include "platform/Platform.h"
#include "support/DataSyncStore.h"
#include "support/Exception.h"
#include "support/Timing.h"
#include "support/Util.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include <algorithm>
#include <string_view>
#include <system_error>

namespace Nobrel::Sync {

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::get("FolderCacheActivity");
}

// Their applications hold them open for writing all the time they are being
// edited, so a write-lock probe would keep them out of the sync.
const char* const kNoLockTestExtensions[] = {"doc", "docx", "txt", "xls", "xlsx", "ppt", "pptx"};

// An empty parent means the sync folder itself, and then no separator is put in front: "a.txt"
// stays "a.txt", while "Docs" and "a.txt" give "Docs\a.txt". Record ids are made from this text,
// so a leading separator would lead to another record.
std::string joinRelative(const std::string& parent, const std::string& name)
{
    return parent.empty() ? name : parent + "\\" + name;
}

// Takes what follows the last dot: "Report.DOCX" gives "docx", "a.tar.gz" gives "gz", and a name
// without a dot or ending in one gives an empty text. Only A to Z are lowered, so the result does
// not depend on the locale.
std::string lowerExtension(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return std::string();
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return extension;
}

bool needsLockTest(const std::string& name)
{
    const std::string extension = lowerExtension(name);
    return std::none_of(std::begin(kNoLockTestExtensions), std::end(kNoLockTestExtensions),
                        [&](const char* e) { return extension == e; });
}

using Platform::EntryKind;

} // namespace

FolderCacheActivity::FolderCacheActivity(const std::string& root, std::shared_ptr<FSSyncDB> db,
                                         const std::string& clientId, const std::string& friendlyName,
                                         const std::string& serverPlatform, const std::string& statusSetText)
    : FolderCacheActivity(Platform::Platform::instance().fileSystem(), root, std::move(db), clientId, friendlyName,
                          serverPlatform, statusSetText)
{
}

FolderCacheActivity::FolderCacheActivity(Platform::FileSystem& fileSystem, const std::string& root,
                                         std::shared_ptr<FSSyncDB> db, const std::string& clientId,
                                         const std::string& friendlyName, const std::string& serverPlatform,
                                         const std::string& statusSetText)
    : _fileSystem(fileSystem),
      _root(root.size() > 1 && root.back() == fileSystem.separator() ? root.substr(0, root.size() - 1) : root),
      _db(std::move(db)),
      _clientId(clientId),
      _friendlyName(friendlyName),
      _pathLimit(pathLengthLimit(serverPlatform)),
      _task("FolderCacheActivity", [this] { run(); }),
      _stopEvent(Poco::Event::EVENT_MANUALRESET),
      _statusSetText(statusSetText)
{
}

FolderCacheActivity::~FolderCacheActivity()
{
    // Waits for the thread to end, since the scan uses the members that are about to be destroyed.
    stop();
}

EntryKind FolderCacheActivity::entryKind(const std::string& absolutePath)
{
    Platform::EntryInfo info;
    _fileSystem.entryInfo(absolutePath, info);
    return info.kind;
}

// The entries are a buffer the caller can reuse from folder to folder. Their names are moved out
// into the second list, so afterwards only that list may be used for names. On failure it is
// empty, which must not be read as an empty folder.
bool FolderCacheActivity::listNames(const std::string& absolutePath, std::vector<Platform::ListedEntry>& entries,
                                    std::vector<std::string>& names)
{
    names.clear();
    if (!_fileSystem.listFolder(absolutePath, entries))
        return false;
    names.reserve(entries.size());
    for (Platform::ListedEntry& entry : entries)
        names.push_back(std::move(entry.name));
    return true;
}

bool FolderCacheActivity::start()
{
    Poco::FastMutex::ScopedLock lock(_controlMutex);
    // A scan under way is left alone and counts as started; its stop event is not reset.
    if (_task.isRunning())
        return true;
    // The event stays set once stop has used it. Without this reset the next scan would skip its
    // settling delay.
    _stopEvent.reset();
    if (_task.start())
        return true;
    logger().error("FCA: the scan could not be started");
    return false;
}

void FolderCacheActivity::stop()
{
    // Under the same lock as start: a stop never slips in before the scan's
    // first look at its stopped flag.
    Poco::FastMutex::ScopedLock lock(_controlMutex);
    // The flag is raised before the event, so a scan woken from its delay already sees that it is
    // stopped. The wait happens with the lock held, which means the scan thread must never take
    // _controlMutex.
    _task.requestStop();
    _stopEvent.set();
    _task.wait();
}

void FolderCacheActivity::wait()
{
    // Takes no lock and asks for no stop, so another thread can still call stop while this one
    // waits.
    _task.wait();
}

bool FolderCacheActivity::isRunning() const
{
    return _task.isRunning();
}

bool FolderCacheActivity::hasChanges() const
{
    return _changes > 0;
}

int FolderCacheActivity::getChanges() const
{
    return _changes;
}

void FolderCacheActivity::setDeletionGuard(const DeletionGuard& guard)
{
    _guard = guard;
}

void FolderCacheActivity::setExclusions(const IgnoreRules& rules)
{
    // Assigned without a lock, while the scan reads the rules throughout its walk: set them when
    // no scan is running.
    _exclusions = rules;
}

// The rules are asked both ways first, and the disk is looked at only when the answers differ. A
// rule for folders alone gives false as a file and true as a folder, and then the entry's real
// kind decides; anything that is not a folder takes the file answer.
bool FolderCacheActivity::isKeptLocal(const std::string& relativePath, const std::string& absolutePath)
{
    if (_exclusions.empty())
        return false;
    const bool asFile = _exclusions.isExcluded(relativePath, false);
    const bool asFolder = _exclusions.isExcluded(relativePath, true);
    if (asFile == asFolder)
        return asFile;
    return entryKind(absolutePath) == EntryKind::Folder ? asFolder : asFile;
}

int FolderCacheActivity::getNewlyHeld() const
{
    return _newlyHeld;
}

bool FolderCacheActivity::isLimitReached() const
{
    return _limitReached;
}

std::string FolderCacheActivity::getStatusSetText() const
{
    // The scan thread replaces this text after loading and again after saving, so the copy is made
    // under the lock.
    Poco::FastMutex::ScopedLock lock(_resultMutex);
    return _statusSetText;
}

bool FolderCacheActivity::isStopped() const
{
    return _task.isStopped();
}

// The names are compared exactly, and a platform not named here gets the longest limit. Lengths
// are in bytes, not characters.
std::size_t FolderCacheActivity::pathLengthLimit(const std::string& serverPlatform)
{
    if (serverPlatform == "NOBREL_WIN32")
        return 150;
    if (serverPlatform == "NOBREL_DARWIN")
        return 900;
    return 3500;
}

std::string FolderCacheActivity::conflictMark(const std::string& path)
{
    // For "/sync/Report.docx" this is "Report(Conflict_": the extension is dropped because it
    // comes after the mark in a copy's name.
    return Poco::Path(path).getBaseName() + "(Conflict_";
}

bool FolderCacheActivity::checkForConflict(const std::string& path, const std::vector<std::string>& names)
{
    try
    {
        const std::string needle = conflictMark(path);
        // The listing already at hand is searched, which spares another look at the disk for each
        // changed file.
        return std::any_of(names.begin(), names.end(),
                           [&](const std::string& name) { return name.find(needle) != std::string::npos; });
    }
    catch (const Poco::Exception& e)
    {
        logger().error("Nobrel::Sync::FolderCacheActivity::checkForConflict check failed: " + path + " (" +
                       e.displayText() + ")");
    }
    catch (const std::exception& e)
    {
        logger().error("Nobrel::Sync::FolderCacheActivity::checkForConflict check failed: " + path + " (" +
                       e.what() + ")");
    }
    // A check that failed counts as a conflict: recordFile then leaves the record as it is, and a
    // later scan can try again.
    return true;
}

// The id comes from the path with forward slashes, so "Docs\a.txt" is looked up as "Docs/a.txt".
// New records must get their ids from the same form or they would not be found again. The result
// can be null or a deleted record, and callers have to tell these apart.
std::shared_ptr<FSSyncRecord> FolderCacheActivity::lookup(DataSync::DataSyncStore& store,
                                                          const std::string& relativePath) const
{
    return asFSSyncRecord(store.getRecord(Util::createUUIDFromString(toForwardSlashes(relativePath))));
}

void FolderCacheActivity::run()
{
    static const std::string kWhere = "Nobrel::Sync::FolderCacheActivity::run";
    try
    {
        // The object can be started again, so what the last scan counted and collected is cleared
        // first.
        _byteCount = 0;
        _fileCount = 0;
        _foldersWalked = 0;
        _folders.clear();
        _parentIndex.clear();
        _changes = 0;
        _limitReached = false;
        _newlyHeld = 0;
        _newNameProblems = 0;
        _nameProblems.clear();
        _vanished.clear();
        _held.clear();
        _syncedFiles = 0;
        if (!Platform::Platform::instance().setCurrentThreadLowestPriority())
            logger().trace("FCA: failed to change thread priority ");

        // Local to this block, so an exception in the scan drops the store together with its
        // unsaved changes.
        DataSync::DataSyncStore store;
        scan(store);
    }
    catch (const Poco::Exception& e)
    {
        logger().error(kWhere + "Exception caught : " + e.displayText());
    }
    catch (const Nobrel::Exception& e)
    {
        logger().error(kWhere + "Exception caught : " + e.message());
    }
    catch (const std::exception& e)
    {
        logger().error(kWhere + "Unknown Exception caught : " + e.what());
    }
    catch (...)
    {
        logger().error(kWhere + "Unknown Exception caught : ");
    }
    // The folder list and the index can be large; the results are all that stays.
    std::vector<FolderEntry>().swap(_folders);
    // Swapping with an empty temporary gives the memory back, which clear need not do. The
    // pointers in the index are already stale here, because the store ended with the block above.
    ParentIndex().swap(_parentIndex);
    _vanished.clear();
}

void FolderCacheActivity::scan(DataSync::DataSyncStore& store)
{
    logger().trace("FCA: Starting to load from DB");
    if (!_db)
    {
        logger().error("FCA: no database; nothing is scanned");
        return;
    }
    // A store that is not what the database holds must never be saved back: its
    // missing records would be stamped anew as this client's own changes.
    if (!_db->loadDataStore(_clientId, store))
    {
        logger().error("FCA: the stored records could not be loaded; nothing is recorded this time");
        return;
    }
    {
        // Published this early so that a scan that ends before saving still leaves the status of
        // the stored records.
        Poco::FastMutex::ScopedLock lock(_resultMutex);
        _statusSetText = store.getSyncStatusSet().toString();
    }
    // A folder that is not the prepared one (missing, an empty mount point)
    // would read as every file deleted.
    const std::string folderId = SyncFolderMark::storedId(*_db);
    if (SyncFolderMark::check(_fileSystem, _root, folderId) != SyncFolderMark::State::Ready)
    {
        logger().error("FCA: the sync folder is not the prepared one; nothing is recorded: " + _root);
        return;
    }

    // Only what was stored is indexed: whatever the scan records or revives lies
    // in the folder being processed, whose listing holds it, and no folder is
    // processed twice.
    _parentIndex.reserve(store.getRecords().size());
    const std::hash<std::string> hash;
    for (const auto& [id, base] : store.getRecords())
    {
        if (FSSyncRecordPtr record = asFSSyncRecord(base); record && !record->isDeleted())
        {
            // Holds the hash of the parent path and a bare pointer, which stays good only while
            // the store keeps the record. Sorting afterwards puts all children of one folder side
            // by side, so findVanishedChildren need not go through every record.
            _parentIndex.emplace_back(hash(record->getParent()), record.get());
            _syncedFiles += record->getType() == 1 ? 1 : 0;
        }
    }
    std::sort(_parentIndex.begin(), _parentIndex.end());
    std::vector<HeldDeletion> held;
    if (!_db->getHeldDeletions(held))
    {
        logger().error("FCA: the held deletions could not be read; nothing is recorded this time");
        return;
    }
    // Keyed by id, so that a record can be matched with its held deletion without a search.
    for (const HeldDeletion& row : held)
        _held[row.id] = row;

    logger().trace("FCA: DB Store Load complete");
    // Lets a burst of file-system activity settle before the walk; a stop cuts it short.
    const int delayMs = Timing::current().scanStartDelayMs;
    if (delayMs > 0 && !isStopped())
        _stopEvent.tryWait(delayMs);

    // The tree is listed completely before any folder is processed, with every parent ahead of its
    // subfolders.
    walkFolders(_folders);
    logger().trace("FCA: Folder List Loaded ");

    std::vector<Platform::ListedEntry> entries;
    std::vector<std::string> names;
    // A stop or a reached limit ends this loop but not the scan: what was recorded so far is still
    // settled and saved below.
    for (std::size_t i = 0; i < _folders.size() && !isStopped() && !_limitReached; ++i)
    {
        const FolderEntry& folder = _folders[i];
        if (i % PROGRESS_EVERY == 0)
            logger().trace("FCA: Processing children for " + std::to_string(i) + " folder(s)");

        // The root has an empty name and gets no record of its own. A deleted folder record also
        // counts as found here; bringing it back is left to processEntry, when the parent's
        // listing is gone through.
        if (!folder.name.empty() && !lookup(store, folder.path))
        {
            const Poco::UUID id = Util::createUUIDFromString(toForwardSlashes(folder.path));
            store.addNewRecord(std::make_shared<FSSyncRecord>(id, 0, folder.name, folder.parent, folder.path, 0, 0,
                                                              "", "", _friendlyName));
        }

        // Without a complete listing nothing can be said about this folder's
        // children: every one of them would otherwise read as deleted.
        if (!listNames(folder.absolutePath, entries, names))
        {
            logger().warning("FCA: skipping a folder that cannot be listed: " + folder.absolutePath);
            continue;
        }
        processEntries(store, names, folder);
        // Uses the complete listing even when processEntries ended early, so an entry that was not
        // reached is not mistaken for one that is gone.
        findVanishedChildren(store, names, folder);
    }

    std::vector<HeldDeletion> toHold;
    std::vector<Poco::UUID> toRelease;
    // Runs after all folders have been seen. The two lists it is given are written to the database
    // only once the save below has succeeded.
    settleDeletions(store, toHold, toRelease);

    // It may have gone during the walk (a disk unmounted): what was seen then is not kept.
    if (SyncFolderMark::check(_fileSystem, _root, folderId) != SyncFolderMark::State::Ready)
    {
        logger().error("FCA: the sync folder went away during the scan; nothing is recorded: " + _root);
        return;
    }
    int count = 0;
    if (_db->saveDataStore(store, count))
    {
        Poco::FastMutex::ScopedLock lock(_resultMutex);
        _statusSetText = store.getSyncStatusSet().toString();
        // Held only once the rest is saved: a failed save leaves the files'
        // deletions to be found (and judged) again.
        _db->holdDeletions(toHold);
        _db->releaseHeldDeletions(toRelease);
        // Each file that stays out is told once, not at every scan.
        std::vector<SyncProblem> added;
        // The flag says whether the scan got through everything. After a stop or a reached limit
        // the list lacks the folders not visited, so it cannot show that an earlier problem is
        // gone.
        if (_db->replaceNameProblems(_nameProblems, !isStopped() && !_limitReached, added) && !added.empty())
        {
            std::vector<FSActivity> entries;
            for (const SyncProblem& problem : added)
                entries.emplace_back(2, FSActivity::TYPE_ERROR, Util::printable(problem.fullPath) + ": " + problem.reason,
                                     Util::printable(problem.fullPath), _friendlyName);
            _db->addActivities(entries);
            _newNameProblems = static_cast<int>(added.size());
        }
    }
    // The early returns above do not get here, so after them the count stays at the zero set by
    // run.
    _changes = count;
    logger().trace("FCA: Dirs: " + std::to_string(_foldersWalked) + " Changes: " + std::to_string(count) +
                   " items");
}

void FolderCacheActivity::walkFolders(std::vector<FolderEntry>& folders)
{
    // The root is entered in the list even if it cannot be read; in that case it is the only
    // entry.
    folders.push_back(FolderEntry{"", "", "", _root});
    std::vector<FolderEntry> stack{folders.back()};
    std::vector<Platform::ListedEntry> entries;
    while (!stack.empty())
    {
        // Copied, because the next line destroys the element on the stack.
        const FolderEntry entry = stack.back();
        stack.pop_back();
        ++_foldersWalked;
        if (_foldersWalked % PROGRESS_EVERY == 0)
        {
            logger().trace("... FCA Processed: " + std::to_string(_foldersWalked) + " Added: " +
                           std::to_string(folders.size()) + " folders, entering " + entry.absolutePath + "  done");
        }

        // A folder swapped for a link since its parent was listed is not entered.
        const bool isFolder = entry.name.empty() || entryKind(entry.absolutePath) == EntryKind::Folder;
        if (!isFolder || !_fileSystem.listFolder(entry.absolutePath, entries))
        {
            logger().trace("Error listing children for Path : " + entry.absolutePath);
            // One folder that cannot be read (its permissions, a broken disk
            // sector) keeps its records as they are; the rest is still walked.
            if (entry.name.empty())
                return;
            continue;
        }

        for (const Platform::ListedEntry& listed : entries)
        {
            if (isStopped())
                return;
            // Most entries are files, and the listing says so without a look at each.
            if (listed.kind != EntryKind::Folder && listed.kind != EntryKind::Unknown)
                continue;
            const std::string& name = listed.name;
            const std::string relativePath = joinRelative(entry.path, name);
            const std::string absolutePath = _fileSystem.join(entry.absolutePath, name);
            const EntryKind kind = listed.kind == EntryKind::Unknown ? entryKind(absolutePath) : listed.kind;
            // A name that cannot be one component of a record path would merge
            // with another path (a "\" inside it) or be refused by the server.
            if (kind != EntryKind::Folder || name.find(".nobrelcache") != std::string::npos ||
                !Util::isAllowedFile(name) || _exclusions.isExcluded(relativePath, true))
                continue;
            // Added while its parent is being listed, so parents come first. With A and B in the
            // root and C in A, the list is root, A, B, C, although B is entered before A.
            folders.push_back(FolderEntry{name, entry.path, relativePath, absolutePath});
            stack.push_back(folders.back());
        }
    }
}

void FolderCacheActivity::processEntries(DataSync::DataSyncStore& store, const std::vector<std::string>& names,
                                         const FolderEntry& folder)
{
    for (const std::string& name : names)
    {
        if (isStopped())
            return;
        bool endFolder = false;
        // An exception costs only the entry that raised it; the rest of the folder is still
        // processed.
        try
        {
            processEntry(store, names, folder, name, endFolder);
        }
        catch (const Poco::Exception& e)
        {
            logger().debug("FCA: skipped " + joinRelative(folder.path, name) + ": " + e.displayText());
        }
        catch (const std::exception& e)
        {
            logger().debug("FCA: skipped " + joinRelative(folder.path, name) + ": " + e.what());
        }
        // Set when countFile reports the limit as exceeded; the loop in scan then ends on
        // _limitReached.
        if (endFolder)
            return;
    }
}

void FolderCacheActivity::processEntry(DataSync::DataSyncStore& store, const std::vector<std::string>& names,
                                       const FolderEntry& folder, const std::string& name, bool& endFolder)
{
    // Kept local by the user: not even a name problem to tell.
    if (isKeptLocal(joinRelative(folder.path, name), _fileSystem.join(folder.absolutePath, name)))
        return;
    // Nothing below this block sees an ignored name, so such an entry never gets a record here.
    if (IgnoreRules::isIgnoredName(name))
    {
        // No cycle runs while a scan does: an unfinished install is garbage.
        if (IgnoreRules::isUnfinishedInstall(name))
        {
            const std::string stale = _fileSystem.join(folder.absolutePath, name);
            if (entryKind(stale) == EntryKind::File && _fileSystem.remove(stale))
            {
                logger().trace("FCA: Removed unfinished install file: " + folder.path + "\\" + name);
                return;
            }
        }
        logger().trace("FCA: Ignore: " + folder.path + "\\" + name);
        // Left out on purpose (temporary files, conflict copies) is one thing; a
        // name other computers could not hold is the user's to change.
        if (!Util::isAllowedFile(name) && !IgnoreRules::isIgnoredOnPurpose(name))
            noteNameProblem(joinRelative(folder.path, name),
                            "its name cannot be held on other computers (a character such as : ? \" * < > | \\, "
                            "a control character, a trailing dot or blank, or a reserved name): rename it");
        return;
    }

    const std::string relativePath = joinRelative(folder.path, name);
    const std::string absolutePath = _fileSystem.join(folder.absolutePath, name);

    Platform::EntryInfo info;
    _fileSystem.entryInfo(absolutePath, info);
    const EntryKind kind = info.kind;
    if (kind == EntryKind::Missing)
        return;
    // Nearly every file of a scan has not changed: that one look settles it.
    if (kind == EntryKind::File && !info.readOnly && info.size < LARGEST_FILE && !_fileSystem.isHidden(absolutePath) &&
        absolutePath.size() - _root.size() <= _pathLimit)
    {
        // The conditions above keep read-only, hidden, oversized and overlong files out of this
        // shortcut, since they need the treatment further down. A record with the same size and a
        // time less than a second away ends the work before any lock or access test.
        const FSSyncRecordPtr record = lookup(store, relativePath);
        if (record && !record->isDeleted() && record->getType() == 1 && record->getSize() == info.size &&
            timesMatch(record->getModified(), toRecordTime(info.modifiedMicros)))
            return;
    }
    // Links and special files are only looked at, never opened or changed: a
    // link may lead out of the sync folder, and opening a FIFO may block.
    const bool touchable = kind == EntryKind::Folder || kind == EntryKind::File;
    // The entry is left out, yet its name stays in the listing, so an existing record is not taken
    // for vanished.
    if (touchable && !_fileSystem.canRead(absolutePath))
        return;

    // A file still being written is passed over without touching its record, and a later scan
    // looks at it again.
    if (kind == EntryKind::File && needsLockTest(name) && _fileSystem.isWriteLocked(absolutePath))
    {
        logger().trace("FCA: Ignore file holding exclusive write lock: " + relativePath);
        return;
    }

    // The read-only mark is taken off files and folders alike; an entry that keeps it is left out.
    if (touchable && _fileSystem.isReadOnly(absolutePath) && !_fileSystem.clearReadOnly(absolutePath))
    {
        logger().trace("FCA: Ignore: " + relativePath);
        return;
    }

    // Exactly the limit is still accepted. With a limit of 150 and the root "/sync", a full path
    // of 155 bytes passes and one of 156 is reported.
    if (absolutePath.size() - _root.size() > _pathLimit)
    {
        logger().trace("FCA: Ignore Path Too Long for Server: " + relativePath);
        noteNameProblem(relativePath, "its path is too long for the server: shorten its name or move it higher up");
        return;
    }

    const std::int64_t size = info.size;
    const bool hidden = _fileSystem.isHidden(absolutePath);
    // The limit itself already counts as too large.
    const bool tooLarge = size >= LARGEST_FILE;

    if (kind != EntryKind::File || hidden || tooLarge)
    {
        if (kind == EntryKind::Folder)
        {
            // A folder that came back (or replaced a file of the same name) is live again.
            FSSyncRecordPtr record = lookup(store, relativePath);
            std::int64_t modified = 0;
            // A folder without any record is not handled here: scan adds one when that folder's
            // own turn comes. A deletion held from the server is respected, so the record stays
            // deleted while it is held.
            if (record && (record->isDeleted() || record->getType() != 0) && !isHeldFromServer(record->getId()) &&
                fileModifiedTime(absolutePath, modified, _fileSystem))
            {
                record->setType(0);
                record->setModified(modified);
                record->setSize(0);
                record->setAttribs("");
                record->setFriendly(_friendlyName);
                // Must follow the setters, which by themselves only change the members.
                store.updateRecord(record);
            }
        }
        if (hidden || kind != EntryKind::Folder)
            logger().trace("FCA: Ignoring invalid file: " + relativePath);
        // Hidden files are left out silently, whatever their size.
        if (tooLarge && kind == EntryKind::File && !hidden)
            noteNameProblem(relativePath, "it is 2000 MiB or larger, more than the server takes: it is not synced");
        return;
    }

    // Only visible regular files below the size limit get this far.
    recordFile(store, names, folder, name, relativePath, absolutePath, size, endFolder);
}

void FolderCacheActivity::recordFile(DataSync::DataSyncStore& store, const std::vector<std::string>& names,
                                     const FolderEntry& folder, const std::string& name,
                                     const std::string& relativePath, const std::string& absolutePath,
                                     std::int64_t size, bool& endFolder)
{
    std::int64_t modified = 0;
    // Without a time the file cannot be compared, so its record is left alone.
    if (!fileModifiedTime(absolutePath, modified, _fileSystem))
        return;

    FSSyncRecordPtr record = lookup(store, relativePath);
    if (!record)
    {
        const Poco::UUID id = Util::createUUIDFromString(toForwardSlashes(relativePath));
        store.addNewRecord(std::make_shared<FSSyncRecord>(id, 1, name, folder.path, relativePath, size, modified,
                                                          attribsFromFile(absolutePath, _fileSystem), "",
                                                          _friendlyName));
        // Counted after it was added, so the file that goes over the limit is itself still
        // recorded.
        endFolder = countFile(size, false);
        return;
    }

    if (record->isDeleted())
    {
        // Deleted on another computer and held here until the user decides:
        // sending it back now would undo that decision before it is made.
        if (isHeldFromServer(record->getId()))
            return;
        record->setType(1);
        record->setModified(modified);
        record->setSize(size);
        record->setAttribs(attribsFromFile(absolutePath, _fileSystem));
        record->setFriendly(_friendlyName);
        store.updateRecord(record);
        return;
    }

    const bool wasFolder = record->getType() != 1;
    // The type is part of the test: a path recorded as a folder goes on even if size and time
    // happen to agree.
    if (!wasFolder && record->getSize() == size && timesMatch(record->getModified(), modified))
        return;

    logger().trace("FCA: Size: " + std::to_string(record->getSize()) + " | " + std::to_string(size) +
                   " Date: " + std::to_string(record->getModified()) + " | " + std::to_string(modified));
    // While a conflict copy lies beside the file, its record keeps the old size and time, so the
    // change is noticed again at each scan until the copy is gone.
    if (checkForConflict(absolutePath, names))
        return;

    // The id depends on the path alone, so a file that replaced a folder takes over the folder's
    // record and the type has to be switched.
    record->setType(1);
    record->setModified(modified);
    record->setSize(size);
    record->setAttribs(attribsFromFile(absolutePath, _fileSystem));
    record->setFriendly(_friendlyName);
    store.updateRecord(record);
    // A file now stands where a folder was: what was recorded beneath it is gone.
    if (wasFolder)
        deleteLiveSubtree(store, relativePath, false);
    endFolder = countFile(size, true);
}

// Unchanged files return before they get here, so only recorded ones use up the limits. A later
// scan finds those unchanged and can get further. Totals equal to the limits are still accepted;
// the first file beyond either one ends the scan's walk.
bool FolderCacheActivity::countFile(std::int64_t size, bool changed)
{
    _byteCount += static_cast<std::uint64_t>(size);
    ++_fileCount;
    if (_byteCount <= SCAN_BYTE_LIMIT && _fileCount <= SCAN_FILE_LIMIT)
        return false;
    logger().trace("FCA: Limiting Size: " + std::to_string(_byteCount) + " Files: " + std::to_string(_fileCount) +
                   (changed ? _root : std::string()));
    _limitReached = true;
    return true;
}

void FolderCacheActivity::findVanishedChildren(DataSync::DataSyncStore& store, const std::vector<std::string>& names,
                                               const FolderEntry& folder)
{
    // The views point into names, which must stay unchanged while they are in use. Sorting them
    // allows a binary search for each child.
    std::vector<std::string_view> listed(names.begin(), names.end());
    std::sort(listed.begin(), listed.end());

    std::vector<FSSyncRecord*> vanished;
    const std::size_t parentHash = std::hash<std::string>()(folder.path);
    // Pairs are ordered by hash first, and the null pointer is there to land on the first entry
    // with this hash.
    const auto first = std::lower_bound(_parentIndex.begin(), _parentIndex.end(),
                                        ParentIndex::value_type(parentHash, nullptr));
    for (auto it = first; it != _parentIndex.end() && it->first == parentHash; ++it)
    {
        FSSyncRecord* child = it->second;
        // Two folders can share a hash, so the parent path itself is compared as well. An excluded
        // child is passed over: its absence says nothing about a deletion.
        if (!child->isDeleted() && child->getParent() == folder.path &&
            !std::binary_search(listed.begin(), listed.end(), std::string_view(child->getName())) &&
            !_exclusions.isExcluded(child->getFullPath(), child->getType() == 0))
            vanished.push_back(child);
    }

    for (FSSyncRecord* found : vanished)
    {
        if (isStopped())
            return;
        // An earlier subtree deletion in this loop may already have taken it.
        const FSSyncRecordPtr child = asFSSyncRecord(store.getRecord(found->getId()));
        if (!child || child->isDeleted())
            continue;
        if (child->getType() == 1)
        {
            // Only noted at this point; the record stays live until settleDeletions has seen all
            // that is missing.
            _vanished[child->getId()] = child;
        }
        else if (child->getType() == 0)
        {
            std::vector<FSSyncRecordPtr> found;
            // A vanished folder is no longer listed, so the records beneath it have to come from
            // the database. The folder's own record is expected among them: for "Docs" that means
            // "Docs" and, for example, "Docs\a.txt".
            _db->findSubtree(child->getFullPath(), found);
            if (found.empty())
                assertionFailed("crecords.size() >= 1", "FolderCacheActivity");
            for (const FSSyncRecordPtr& stored : found)
            {
                // The database still has the state from before this scan, so whether a record is
                // live is asked of the store. Keying by id keeps a record once even if it is
                // reached twice.
                FSSyncRecordPtr live = asFSSyncRecord(store.getRecord(stored->getId()));
                if (live && !live->isDeleted() && !_exclusions.isExcluded(live->getFullPath(), live->getType() == 0))
                    _vanished[live->getId()] = live;
            }
        }
    }
}

// Marks the records beneath a path as deleted in the store, and the path's own record only on
// request. recordFile leaves that one out, because it has just been turned into the record of the
// file now standing there.
void FolderCacheActivity::deleteLiveSubtree(DataSync::DataSyncStore& store, const std::string& path,
                                            bool includeFolder)
{
    std::vector<FSSyncRecordPtr> found;
    _db->findSubtree(path, found);
    // An empty result is an error only when the folder's own record was asked for; a folder with
    // nothing beneath it is normal.
    if (includeFolder && found.empty())
        assertionFailed("crecords.size() >= 1", "FolderCacheActivity");
    for (const FSSyncRecordPtr& stored : found)
    {
        if (!includeFolder && stored->getFullPath() == path)
            continue;
        // The database supplies the ids, while the deletion is made on the store's record, which
        // is the one that gets saved. Records already deleted are not deleted a second time.
        FSSyncRecordPtr live = asFSSyncRecord(store.getRecord(stored->getId()));
        if (live && !live->isDeleted())
            store.deleteRecord(live);
    }
}

} // namespace Nobrel::Sync
