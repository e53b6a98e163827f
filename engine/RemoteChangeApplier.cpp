// Applying remote changes to the sync folder: folders created, downloads put in
// place, conflict copies kept beside changed files, deletions carried out.
//
// Paths come from the server and are checked before any file-system call; a
// refused record is skipped so that the rest of the list still applies.
#include "engine/RemoteChangeApplier.h"

#include "engine/LocalFiles.h"
#include "engine/SyncContext.h"

#include "engine/RemotePathGuard.h"
#include "engine/SyncLog.h"
#include "local/FSActivity.h"
#include "local/IgnoreRules.h"
#include "local/FSSyncDB.h"
#include "local/FSSyncRecord.h"
#include "platform/Platform.h"
#include "support/Util.h"
#include "platform/PathText.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace Nobrel::Sync {

namespace {

/// Folder and name of an absolute native path.
void splitLocal(const std::string& path, std::string& folder, std::string& name)
{
    // "/" everywhere; where the system's separator is another, that one too.
    const char separator = Platform::Platform::instance().pathSeparator();
    const std::size_t slash = separator == '/' ? path.rfind('/') : path.find_last_of(std::string("/") + separator);
    folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

/// The components of a "\\" record path.
std::vector<std::string> splitRecordPath(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size())
    {
        const std::size_t end = std::min(path.find('\\', start), path.size());
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

/// The conflict stamp's shape: "YYYY-MM-DD-HH-MM-SS".
bool isStamp(const std::string& text)
{
    if (text.size() != 19)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const bool dash = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
        if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9'))
            return false;
    }
    return true;
}

/// Whether a listed entry is a folder itself (a link to one is not).
bool listedFolder(Platform::FileSystem& fileSystem, const Platform::ListedEntry& entry, const std::string& folder)
{
    if (entry.kind != Platform::EntryKind::Unknown)
        return entry.kind == Platform::EntryKind::Folder;
    Platform::EntryInfo info;
    return fileSystem.entryInfo(fileSystem.join(folder, entry.name), info) &&
           info.kind == Platform::EntryKind::Folder;
}

/// Whether path is a folder or a link to one.
bool leadsToFolder(Platform::FileSystem& fileSystem, const std::string& path)
{
    Platform::EntryInfo info;
    return fileSystem.targetInfo(path, info) && info.kind == Platform::EntryKind::Folder;
}

} // namespace

RemoteChangeApplier::RemoteChangeApplier(SyncContext& context, const std::vector<DataSync::DataSyncRecordPtr>& sendList)
    : _context(context), _fs(context.fs), _sendList(sendList)
{
}

bool RemoteChangeApplier::inSendList(const std::string& relativePath, bool compareWithParent)
{
    for (const auto& entry : _sendList)
    {
        std::shared_ptr<FSSyncRecord> record = asFSSyncRecord(entry);
        if (!record)
            continue;
        const std::string& candidate = compareWithParent ? record->getParent() : record->getFullPath();
        if (candidate == relativePath)
        {
            syncLog().trace("FS inSendList : " + relativePath);
            return true;
        }
    }
    return false;
}

bool RemoteChangeApplier::createDirectory(const std::string& absolutePath)
{
    if (leadsToFolder(_fs, absolutePath))
        return true;
    // Only what lies below the sync folder is made, one level at a time: a root
    // that went away (an unmounted disk) is never made anew by a download.
    const std::string prefix = _context.syncFolder + _fs.separator();
    if (absolutePath.compare(0, prefix.size(), prefix) == 0 && leadsToFolder(_fs, _context.syncFolder))
    {
        std::string path = _context.syncFolder;
        const fs::path relative = Platform::pathOf(absolutePath.substr(prefix.size()));
        for (const fs::path& part : relative)
        {
            path = _fs.join(path, Platform::textOf(part));
            if (leadsToFolder(_fs, path))
                continue;
            if (!_fs.createFolder(path))
                break;
            // New and empty: its own permissions are all there is to set.
            _fs.setCustomPermissions(path);
        }
        if (leadsToFolder(_fs, absolutePath))
            return true;
    }
    syncLog().error("FS Failed creating directory " + absolutePath);
    return false;
}

bool RemoteChangeApplier::checkExistingFile(const std::shared_ptr<FSSyncRecord>& record, const std::string& localPath,
                                            bool& same)
{
    // Nothing there that can be seen: the install keeps it so (it never replaces
    // what appears meanwhile).
    Platform::EntryInfo standing;
    if (!_fs.entryInfo(localPath, standing))
        return false;

    const std::string& fullPath = record->getFullPath();
    Poco::Logger& log = syncLog();
    log.trace("FS Potential Conflict: File exists : " + fullPath);

    // A folder (or anything else) where the file should go is never replaced.
    const LocalFiles files(_fs);
    const std::int64_t size = files.fileSize(localPath);
    std::int64_t modified = 0;
    if (size < 0 || !fileModifiedTime(localPath, modified, _fs))
    {
        log.trace("FS File Conflict bcos File is different " + fullPath);
        return true;
    }

    // Size and time can agree by chance (two saves of the same length within a
    // second): with the download at hand, the bytes decide.
    const std::string cached = SyncContext::localPathOf(_context.cacheFolder(), fullPath);
    if (size == record->getSize() && timesMatch(record->getModified(), modified) &&
        (files.fileSize(cached) != size || files.sameContent(cached, localPath)))
    {
        same = true;
        return true;
    }

    // A tombstone says nothing about the file on disk: it was not synced as it is.
    FSSyncRecordPtr stored = _context.db ? _context.db->getRecordByPath(fullPath) : FSSyncRecordPtr();
    if (!stored || stored->isDeleted())
    {
        log.trace("FS File Conflict bcos we couldn't find record for " + fullPath);
        return true;
    }

    const bool unchanged = size == stored->getSize() && timesMatch(stored->getModified(), modified) &&
                           record->getCreatedPeer() == stored->getCreatedPeer();
    if (!unchanged)
    {
        log.trace("FS File Conflict bcos File is different " + fullPath);
        return true;
    }

    // The install renames the new file over this one; nothing is removed here,
    // so a failure or a crash in between leaves the user's file in place.
    if (!inSendList(fullPath, false) && !_fs.isReadOnly(localPath))
    {
        log.trace("FS Update for " + fullPath);
        return false;
    }
    return true;
}

namespace {

/// What an installed file is given before it takes its place.
std::function<void(const std::string&)> installPreparation(Platform::FileSystem& fileSystem,
                                                           const std::shared_ptr<FSSyncRecord>& record)
{
    return [&fileSystem, record](const std::string& temporary) {
        applyAttribs(record->getAttribs(), temporary, fileSystem);
        // A file: its own permissions are all there is to set.
        fileSystem.setCustomPermissions(temporary);
        if (!fileSystem.setModifiedTime(temporary, LocalFiles::recordMicros(record->getModified())))
            syncLog().error("FS SetFileTime Fails");
    };
}

} // namespace

void RemoteChangeApplier::readyInstalls(const std::vector<DataSync::DataSyncRecordPtr>& records)
{
    _readiedInstalls.clear();
    const std::string cacheFolder = _context.cacheFolder();
    if (!RemotePathGuard::noLinkBelow(_fs, _context.dataFolder, ".nobrelcache"))
        return;
    std::vector<std::string> readied;
    for (const auto& base : records)
    {
        if (_context.stopRequested())
            return;
        const std::shared_ptr<FSSyncRecord> record = asFSSyncRecord(base);
        if (!record || record->getType() != 1 || record->isDeleted())
            continue;
        // The same checks as the install itself: nothing outside the cache is touched.
        const std::string& fullPath = record->getFullPath();
        if (!RemotePathGuard::isSafeRelativePath(fullPath) || !RemotePathGuard::noLinkBelow(_fs, cacheFolder, fullPath))
            continue;
        const std::string cached = SyncContext::localPathOf(cacheFolder, fullPath);
        if (LocalFiles(_fs).fileSize(cached) != record->getSize())
            continue;
        if (_fs.readyInstall(cached, SyncContext::localPathOf(_context.syncFolder, fullPath),
                             installPreparation(_fs, record)))
            readied.push_back(cached);
    }
    // Files that could not all be synced keep their own sync at install.
    if (!readied.empty() && _fs.syncFiles(readied))
        _readiedInstalls.insert(readied.begin(), readied.end());
}

bool RemoteChangeApplier::installDownloadedFile(const std::shared_ptr<FSSyncRecord>& record,
                                                const std::string& localPath, const Platform::InstallTarget& expect)
{
    Poco::Logger& log = syncLog();
    const std::string& fullPath = record->getFullPath();
    const std::string cached = SyncContext::localPathOf(_context.cacheFolder(), fullPath);

    const bool readied = _readiedInstalls.erase(cached) > 0;
    std::string error;
    // Moved rather than copied where the cache shares the sync folder's file
    // system: a large file is not written twice.
    const auto prepare = installPreparation(_fs, record);
    const bool installed = readied ? _fs.installReadied(cached, localPath, record->getSize(), prepare, error, expect)
                                   : _fs.installMove(cached, localPath, record->getSize(), prepare, error, expect);
    if (!installed)
    {
        log.debug("FS Install of " + fullPath + " failed: " + error);
        log.error("FS Unknown Exception copying " + fullPath);
        return false;
    }
    _foldersToSync.insert(Platform::textOf(Platform::pathOf(localPath).parent_path()));

    if (_context.db)
    {
        FSActivity entry(2, FSActivity::TYPE_DOWNLOAD,
                         fullPath + " (" + Util::readableFileSize(record->getSize(), 2) + ")", fullPath,
                         record->getFriendly());
        _context.activities.record(entry);
    }
    return true;
}

bool RemoteChangeApplier::createConflictFile(const std::shared_ptr<FSSyncRecord>& record, const std::string& localPath)
{
    Poco::Logger& log = syncLog();
    const std::string& fullPath = record->getFullPath();
    const std::string& friendly = record->getFriendly();
    if (!RemotePathGuard::isSafeName(friendly))
    {
        log.error("FS Unknown Exception creating conflict file " + Util::printable(fullPath));
        return false;
    }
    const std::string stamp =
        Poco::DateTimeFormatter::format(Poco::LocalDateTime(), std::string("%Y-%m-%d-%H-%M-%S"));
    const std::string folder = SyncContext::localPathOf(_context.syncFolder, record->getParent());

    std::string unusedFolder;
    std::string fileName;
    splitLocal(localPath, unusedFolder, fileName);
    const fs::path namePath = Platform::pathOf(fileName);
    const std::string stem = Platform::textOf(namePath.stem());
    std::string extension = Platform::textOf(namePath.extension());
    if (!extension.empty())
        extension.erase(0, 1);
    const std::string prefix = stem + "(Conflict_" + friendly + "_";
    const std::string suffix = extension.empty() ? std::string(")") : ")." + extension;

    // An earlier copy of this file from the same device gives way to the new
    // one. Only names of exactly that shape go: "myreport(Conflict_..." or the
    // copy of report.txt beside report.docx are other files.
    std::vector<Platform::ListedEntry> entries;
    if (!_fs.listFolder(folder, entries))
        entries.clear();
    for (const Platform::ListedEntry& entry : entries)
    {
        const std::string& name = entry.name;
        if (name.size() != prefix.size() + 19 + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 ||
            !isStamp(name.substr(prefix.size(), 19)))
            continue;
        // An older copy may be the only one of that version: it goes to the trash.
        const std::string older = _fs.join(folder, name);
        std::string trashError;
        if (_fs.moveToTrash(older, trashError))
            log.trace("FS Removed Existing Conflict File: " + older);
    }

    const std::string conflictPath = _fs.join(folder, prefix + stamp + suffix);
    const std::string cached = SyncContext::localPathOf(_context.cacheFolder(), fullPath);
    // The cache and the sync folder may be on different file systems, where a
    // rename cannot move the file; then it is copied in the same safe way as an
    // install.
    if (!_fs.rename(cached, conflictPath))
    {
        std::string error;
        if (!_fs.installCopy(cached, conflictPath, record->getSize(), [](const std::string&) {}, error))
        {
            log.debug("FS Conflict copy of " + fullPath + " failed: " + error);
            log.error("FS Unknown Exception creating conflict file " + conflictPath);
            return false;
        }
        _fs.remove(cached);
    }
    _fs.setCustomPermissions(conflictPath);
    if (!_fs.setModifiedTime(conflictPath, LocalFiles::recordMicros(record->getModified())))
        log.error("FS Unknown Exception setting last modified on conflict file " + conflictPath);

    if (_context.db)
    {
        FSActivity entry(2, FSActivity::TYPE_CONFLICT,
                         fullPath + " (" + Util::readableFileSize(record->getSize(), 2) + ")", fullPath, friendly);
        _context.activities.record(entry);
    }
    return true;
}

bool RemoteChangeApplier::createFolder(const std::shared_ptr<FSSyncRecord>& record, const std::string& localPath)
{
    if (createDirectory(localPath))
        return true;
    const std::string& fullPath = record->getFullPath();
    syncLog().error("FS Sync Rejected. Failed creating directory: " + fullPath);
    if (_context.db)
    {
        FSActivity entry(2, FSActivity::TYPE_ERROR, fullPath, fullPath, record->getFriendly());
        _context.activities.record(entry);
    }
    return false;
}

bool RemoteChangeApplier::existsWithExactCase(const std::string& absolutePath)
{
    std::string folder;
    std::string name;
    splitLocal(absolutePath, folder, name);
    std::vector<Platform::ListedEntry> entries;
    const bool found = _fs.listFolder(folder, entries) &&
                       std::any_of(entries.begin(), entries.end(),
                                   [&](const Platform::ListedEntry& entry) { return entry.name == name; });
    if (!found)
        syncLog().trace("CaseInsensitive File Check Failed for : " + absolutePath);
    return found;
}

bool RemoteChangeApplier::canDeleteFolder(const std::string& absolutePath)
{
    Platform::EntryInfo info;
    if (!_fs.entryInfo(absolutePath, info) || info.kind != Platform::EntryKind::Folder)
        return false;
    // A folder whose content cannot be seen is not known to be empty.
    std::vector<Platform::ListedEntry> entries;
    if (!_fs.listFolder(absolutePath, entries))
        return false;
    for (const Platform::ListedEntry& entry : entries)
    {
        const std::string& name = entry.name;
        // A sub-folder may hold anything (a ".git" with its history, a "~work"
        // folder the scan never sent): it is never removed on the strength of
        // its name.
        const bool folder = listedFolder(_fs, entry, absolutePath);
        // What the scan never sends and can be made again does not keep it.
        const bool ignorable = !folder && IgnoreRules::isDisposable(name);
        if (!ignorable)
        {
            syncLog().trace("FS Cannot Delete Folder: " + absolutePath + " Found file : " + name);
            return false;
        }
    }
    return true;
}

bool RemoteChangeApplier::deleteLocalItem(const std::shared_ptr<FSSyncRecord>& record, const std::string& localPath)
{
    Poco::Logger& log = syncLog();
    const std::string& fullPath = record->getFullPath();
    Platform::EntryInfo standing;
    if (!_fs.entryInfo(localPath, standing))
    {
        log.error(" Failed deleting file/dir " + fullPath);
        return false;
    }

    if (standing.kind == Platform::EntryKind::Folder)
    {
        if (inSendList(fullPath, true) || !canDeleteFolder(localPath))
            return false;
    }
    else
    {
        if (inSendList(fullPath, false))
            return false;
        // The server's deletion covers the file as it was synced. A file changed
        // since then (or never synced) is a local edit the scan has not sent
        // yet; it stays and goes to the server as a new file.
        FSSyncRecordPtr stored = _context.db ? _context.db->getRecordByPath(fullPath) : FSSyncRecordPtr();
        std::int64_t modified = 0;
        const std::int64_t size = LocalFiles(_fs).fileSize(localPath);
        if (!stored || stored->isDeleted() || size != stored->getSize() ||
            !fileModifiedTime(localPath, modified, _fs) ||
            !timesMatch(stored->getModified(), modified))
        {
            log.trace("FS Keep changed file: " + fullPath);
            return false;
        }
    }

    // Into the desktop trash, from where the user can take it back.
    if (existsWithExactCase(localPath))
    {
        if (!trashLocalItem(fullPath, localPath, record->getFriendly()))
            return false;
    }
    else if (_context.db)
    {
        FSActivity entry(2, FSActivity::TYPE_DELETE, fullPath, fullPath, record->getFriendly());
        _context.activities.record(entry);
    }
    log.trace("FS Deleted OK: " + fullPath);
    return true;
}

bool RemoteChangeApplier::applyRemoteChange(const std::shared_ptr<FSSyncRecord>& record)
{
    _applyProblem.clear();
    if (!record)
        return true;
    Poco::Logger& log = syncLog();
    const std::string& fullPath = record->getFullPath();
    const bool isFile = record->getType() != 0;

    // Nothing from the server reaches the disk before its paths are checked:
    // the path and its parent stay below the sync folder and the cache, no link
    // on the way leads out of them, and the device name is fit for a file name.
    const bool fetched = isFile && !record->isDeleted();
    using LinkCheck = RemotePathGuard::LinkCheck;
    const bool pathSafe = RemotePathGuard::isSafeRelativePath(fullPath) &&
                          RemotePathGuard::isSafeRelativePath(record->getParent(), true) &&
                          record->getParent() == LocalFiles::parentOf(fullPath) &&
                          (!fetched || RemotePathGuard::isSafeName(record->getFriendly()));
    LinkCheck links = LinkCheck::NoLink;
    if (pathSafe)
    {
        const std::vector<std::pair<std::string, std::string>> below = {
            {_context.syncFolder, fullPath}, {_context.dataFolder, ".nobrelcache"}, {_context.cacheFolder(), fullPath}};
        for (std::size_t i = 0; i < (fetched ? below.size() : 1) && links != LinkCheck::Link; ++i)
        {
            const LinkCheck check = RemotePathGuard::linksBelow(_fs, below[i].first, below[i].second);
            if (check != LinkCheck::NoLink)
                links = check;
        }
    }
    // A folder on the way that cannot be looked at now is no proof of a link:
    // the item waits for a later cycle.
    if (pathSafe && links == LinkCheck::CannotTell)
    {
        log.error("FS Unable to examine the folders of " + Util::printable(fullPath));
        return false;
    }
    const bool safe = pathSafe && links == LinkCheck::NoLink;
    if (!safe)
    {
        const std::string shown = Util::printable(fullPath);
        log.error("FS Sync Rejected. Unsafe path or name: " + shown);
        _refusedRecords.insert(record->getId());
        if (_context.db)
        {
            FSActivity entry(2, FSActivity::TYPE_ERROR, shown, shown, Util::printable(record->getFriendly()));
            _context.activities.record(entry);
        }
        return true;
    }

    const std::string localPath = SyncContext::localPathOf(_context.syncFolder, fullPath);
    if (record->isDeleted())
    {
        if (deleteLocalItem(record, localPath))
            ++_counts.removed;
        return true;
    }
    if (!isFile)
    {
        if (createFolder(record, localPath))
            return true;
        _applyProblem = obstacleReason(fullPath);
        return false;
    }

    if (!createDirectory(SyncContext::localPathOf(_context.syncFolder, record->getParent())))
    {
        _applyProblem = obstacleReason(record->getParent());
        return false;
    }
    // The server turned a folder into a file: the folder gives way (its synced
    // content went before it in the list) unless it holds work of this computer.
    Platform::EntryInfo standing;
    if (_fs.entryInfo(localPath, standing) && standing.kind == Platform::EntryKind::Folder &&
        !inSendList(fullPath, true) && canDeleteFolder(localPath))
    {
        if (!trashLocalItem(fullPath, localPath, record->getFriendly()))
        {
            _applyProblem = "the folder in its place could not be moved to the trash; will retry";
            return false;
        }
    }
    // What stands there now is what the install may replace: a save made while
    // the file is put in place (a large copy takes a while) is never overwritten.
    Platform::EntryInfo seen;
    Platform::InstallTarget expect = Platform::InstallTarget::nothing();
    if (_fs.entryInfo(localPath, seen))
        expect = seen.kind == Platform::EntryKind::File
                     ? Platform::InstallTarget::file(seen.size, seen.modifiedMicros)
                     : Platform::InstallTarget{Platform::InstallTarget::Expect::File, -1, 0};
    bool same = false;
    const bool existing = checkExistingFile(record, localPath, same);
    const std::string cached = SyncContext::localPathOf(_context.cacheFolder(), fullPath);
    if (existing && same)
    {
        _fs.remove(cached);
        return true;
    }
    // Without the complete download there is nothing to put in place; the
    // cycle ends here and the next one fetches it again.
    if (LocalFiles(_fs).fileSize(cached) != record->getSize())
    {
        log.error("FS Download missing or incomplete: " + fullPath);
        _applyProblem = "its download is missing or incomplete; will retry";
        return false;
    }
    if (!existing)
    {
        if (installDownloadedFile(record, localPath, expect))
        {
            ++_counts.changed;
            return true;
        }
        // A conflict copy alone would leave nothing under the real name, which
        // the next scan would send as a deletion: the apply step stops instead.
        Platform::EntryInfo now;
        if (!_fs.entryInfo(localPath, now))
        {
            log.error("FS Install failed; nothing is put in place of " + fullPath);
            _applyProblem = "it could not be put in place; will retry";
            return false;
        }
    }
    if (!createConflictFile(record, localPath))
    {
        _applyProblem = "its conflict copy could not be made; will retry";
        return false;
    }
    ++_counts.conflicts;
    return true;
}

bool RemoteChangeApplier::trashLocalItem(const std::string& fullPath, const std::string& localPath,
                                         const std::string& friendly)
{
    std::string error;
    if (!_fs.moveToTrash(localPath, error))
    {
        syncLog().error(" Failed deleting file/dir " + fullPath + ": " + error);
        if (_context.db)
        {
            FSActivity entry(2, FSActivity::TYPE_ERROR,
                             fullPath + " was deleted elsewhere but could not be moved to the trash; it is kept here",
                             fullPath, friendly);
            _context.activities.record(entry);
        }
        return false;
    }
    if (_context.db)
    {
        FSActivity entry(2, FSActivity::TYPE_DELETE, fullPath, fullPath, friendly);
        _context.activities.record(entry);
    }
    return true;
}

std::string RemoteChangeApplier::obstacleReason(const std::string& folderPath) const
{
    // The first part of the way that is not a folder is what stands in it.
    std::string path;
    for (const std::string& part : splitRecordPath(folderPath))
    {
        path = path.empty() ? part : path + "\\" + part;
        Platform::EntryInfo info;
        if (!_fs.entryInfo(SyncContext::localPathOf(_context.syncFolder, path), info))
            break;
        if (info.kind != Platform::EntryKind::Folder)
            return "a file stands where the folder " + Util::printable(toForwardSlashes(path)) +
                   " goes: rename or remove the file in the way";
    }
    return "its folder could not be created; will retry";
}

void RemoteChangeApplier::makeWayForFolders(const std::vector<DataSync::DataSyncRecordPtr>& records,
                                            const std::map<Poco::UUID, DataSync::DataSyncRecordPtr>& loaded)
{
    for (const auto& base : records)
    {
        const std::shared_ptr<FSSyncRecord> record = asFSSyncRecord(base);
        if (!record || record->isDeleted() || record->getType() != 0)
            continue;
        const std::string& fullPath = record->getFullPath();
        if (!RemotePathGuard::isSafeRelativePath(fullPath) ||
            !RemotePathGuard::noLinkBelow(_fs, _context.syncFolder, fullPath))
            continue;
        const std::string localPath = SyncContext::localPathOf(_context.syncFolder, fullPath);
        Platform::EntryInfo info;
        if (!_fs.entryInfo(localPath, info) || info.kind != Platform::EntryKind::File)
            continue;
        const auto before = loaded.find(record->getId());
        const std::shared_ptr<FSSyncRecord> synced =
            before == loaded.end() ? nullptr : asFSSyncRecord(before->second);
        const bool asSynced = synced && !synced->isDeleted() && synced->getType() == 1 &&
                              synced->getSize() == info.size &&
                              timesMatch(synced->getModified(), toRecordTime(info.modifiedMicros));
        if (asSynced && !inSendList(fullPath, false))
        {
            trashLocalItem(fullPath, localPath, record->getFriendly());
            continue;
        }
        // Edited here (or never synced): it stays, under a conflict name.
        const fs::path name = Platform::pathOf(localPath).filename();
        const std::string stamp =
            Poco::DateTimeFormatter::format(Poco::LocalDateTime(), std::string("%Y-%m-%d-%H-%M-%S"));
        const std::string extension = Platform::textOf(name.extension());
        const std::string aside =
            _fs.join(Platform::textOf(Platform::pathOf(localPath).parent_path()),
                     Platform::textOf(name.stem()) + "(Conflict_" + _context.friendlyName + "_" + stamp + ")" + extension);
        if (RemotePathGuard::isSafeName(_context.friendlyName) && _fs.rename(localPath, aside))
        {
            syncLog().trace("FS Kept local file as " + aside);
            FSActivity entry(2, FSActivity::TYPE_CONFLICT, fullPath + " (" + Util::readableFileSize(info.size, 2) + ")",
                             fullPath, _context.friendlyName);
            _context.activities.record(entry);
        }
    }
}

std::string RemoteChangeApplier::problem() const
{
    return _applyProblem.empty() ? "it could not be applied here; will retry" : _applyProblem;
}

void RemoteChangeApplier::syncInstalledFolders(bool logErrors)
{
    for (const std::string& folder : _foldersToSync)
    {
        if (!_fs.syncFolder(folder) && logErrors)
            syncLog().error("FS Unknown Exception syncing " + folder);
    }
    _foldersToSync.clear();
}

} // namespace Nobrel::Sync
