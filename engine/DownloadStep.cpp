// The download step: every changed file of the remote change list is
// fetched into the download cache, resuming a partial file where the server
// confirms that its beginning is unchanged.
#include "engine/DownloadStep.h"

#include "engine/LocalFiles.h"
#include "engine/ServerChecksum.h"
#include "engine/SyncContext.h"

#include "engine/RemotePathGuard.h"
#include "engine/SyncLog.h"
#include "local/FSSyncRecord.h"
#include "net/StepGuard.h"
#include "net/SyncServer.h"
#include "platform/FileSystem.h"
#include "support/Util.h"

#include <istream>
#include <limits>
#include <memory>
#include <vector>

namespace Nobrel::Sync {

namespace {

const char* const DOWNLOAD_FILES = "Nobrel::Sync::FSWorker::doDownloadFiles";

/// Links followed, as the data folder may be one; below it the caller has
/// checked that none is.
bool isFolder(Platform::FileSystem& fileSystem, const std::string& path)
{
    Platform::EntryInfo info;
    return fileSystem.targetInfo(path, info) && info.kind == Platform::EntryKind::Folder;
}

/// Makes path and whatever of its parents is missing; true when a folder
/// stands there in the end (also when another thread made it meanwhile).
bool makeFolders(Platform::FileSystem& fileSystem, const std::string& path)
{
    std::vector<std::string> missing;
    std::string current = path;
    while (!current.empty() && !isFolder(fileSystem, current))
    {
        missing.push_back(current);
        const std::size_t slash = current.rfind(fileSystem.separator());
        if (slash == std::string::npos || slash == 0)
            break;
        current.resize(slash);
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder)
    {
        if (!fileSystem.createFolder(*folder) && !isFolder(fileSystem, *folder))
            return false;
    }
    return isFolder(fileSystem, path);
}

} // namespace

Downloads DownloadStep::run(const std::vector<DataSync::DataSyncRecordPtr>& records)
{
    Poco::Logger& log = syncLog();
    log.trace(DOWNLOAD_FILES);
    Downloads downloads;
    auto stepError = [&] {
        _context.authenticated = false;
        _context.report.noteCycleFailure("the downloads stopped at an error");
        return true;
    };
    ServerChecksum checksums(_context, _downloadBasePath);
    downloads.ok = guardStep(
        DOWNLOAD_FILES, kDeltaErrors,
        [&] {
            const std::string cacheFolder = _context.cacheFolder();
            const LocalFiles files(_context.fs);
            // The cache itself must be a real folder: a link in its place would
            // take every download somewhere else.
            if (!RemotePathGuard::noLinkBelow(_context.fs, _context.dataFolder, ".nobrelcache"))
            {
                log.error("Failed creating sync cache directory!");
                return false;
            }
            if (!makeFolders(_context.fs, cacheFolder))
            {
                log.error("Failed creating sync cache directory!");
                return false;
            }
            // The base path only ever goes to the server, but a server that sends
            // a hostile one is not trusted with any download.
            if (!RemotePathGuard::isSafeBasePath(_downloadBasePath))
            {
                log.error("FS Refused unsafe download base path: " + Util::printable(_downloadBasePath));
                return false;
            }

            const std::size_t n = records.size();
            // One file that keeps failing is set aside; failing one after the
            // other means the server or the connection is gone: the step ends.
            int failedInARow = 0;
            auto setAside = [&](const std::shared_ptr<FSSyncRecord>& record, const std::string& reason) {
                downloads.failed[record->getId()] = reason;
                _context.report.noteCycleFailure("the download of " +
                                                 Util::printable(toForwardSlashes(record->getFullPath())) +
                                                 " failed (" + reason + ")");
                return ++failedInARow < 3;
            };
            for (std::size_t i = 0; i < n; ++i)
            {
                if (_context.stopRequested())
                    return false;
                std::shared_ptr<FSSyncRecord> record = asFSSyncRecord(records[i]);
                if (!record || record->getType() == 0 || record->isDeleted())
                    continue;

                const std::string& fullPath = record->getFullPath();
                const std::string& name = record->getName();
                _context.report.putSyncStatus("DL: (" + std::to_string(i + 1) + "/" + std::to_string(n) + ") " + name);

                // Its path was checked when the delta was read; what the disk
                // holds is checked here: nothing below the cache may be a link.
                const RemotePathGuard::LinkCheck links = RemotePathGuard::linksBelow(_context.fs, cacheFolder, fullPath);
                if (links == RemotePathGuard::LinkCheck::Link)
                {
                    log.error("FS Refused download of unsafe path: " + Util::printable(fullPath));
                    continue;
                }
                // A folder that cannot be looked at now may be fine later: tried again.
                if (links == RemotePathGuard::LinkCheck::CannotTell)
                {
                    if (!setAside(record, "its folder in the cache could not be examined"))
                        return stepError();
                    continue;
                }

                const ServerFile remote = ServerFile::committedAt(_downloadBasePath, fullPath);
                // The folder is taken from the path that was checked.
                const std::string cacheSub = SyncContext::localPathOf(cacheFolder, LocalFiles::parentOf(fullPath));
                const std::string cached = SyncContext::localPathOf(cacheFolder, fullPath);
                const std::int64_t expected = record->getSize();

                if (!makeFolders(_context.fs, cacheSub))
                {
                    log.error("Failed creating download local directory!");
                    if (!setAside(record, "its download folder could not be made; will retry"))
                        return false;
                    continue;
                }

                auto stamp = [&] {
                    // Only the cache copy: the install sets both again on what it puts in place.
                    applyAttribs(record->getAttribs(), cached, _context.fs);
                    _context.fs.setModifiedTime(cached, LocalFiles::recordMicros(record->getModified()));
                    std::int64_t readBack = 0;
                    fileModifiedTime(cached, readBack, _context.fs);
                    log.trace("After Set: " + std::to_string(readBack) +
                              " | Requested: " + std::to_string(record->getModified()));
                };

                // A download that broke (not one the server refused) ends the
                // step, as an error of the step does.
                bool broken = false;
                auto fetch = [&](std::int64_t from) {
                    if (!_context.server)
                        return false;
                    const CallResult got = _context.server->download(remote, name, cached, from, expected);
                    broken = broken || got.status == CallStatus::Broken;
                    return got.ok();
                };
                // A shorter cached download goes on from its end once the server
                // confirms that the part present is the beginning of its file.
                auto resume = [&](std::int64_t present) {
                    if (!checksums.sameBeginning(record, true, cached, present))
                        return false;
                    log.trace("Checksum Matches, Resume Download from " + std::to_string(present));
                    if (!fetch(present))
                    {
                        log.error("Resume Download. Will try normal download. FAILED: " + name);
                        return false;
                    }
                    if (files.fileSize(cached) != expected)
                    {
                        log.error("Size Mismatch after Resume Download FAILED: " + name + " Bad File Size");
                        log.error("Resume Download. Will try normal download. FAILED: " + name);
                        return false;
                    }
                    stamp();
                    log.trace("Resume Download OK: " + name);
                    return true;
                };

                std::int64_t present = files.fileSize(cached);
                if (present >= 0 && present == expected)
                {
                    // A cached file of the right size may still be an older
                    // version (left by an earlier cycle): the server's checksum
                    // says whether it is this one.
                    if (expected == 0 || checksums.sameBeginning(record, true, cached, expected))
                    {
                        stamp();
                        log.trace("Download Exists in cache: " + fullPath);
                        continue;
                    }
                    log.trace("Cached download is not the server's version: " + fullPath);
                    _context.fs.remove(cached);
                    present = -1;
                }
                if (present >= 0 && present < expected && resume(present))
                    continue;
                if (broken)
                    return stepError();

                // What a failed download leaves is resumed next time only when it
                // is a beginning of the file: shorter than the record. Anything
                // else (a server that sent more, cut at the size) is not kept.
                auto dropUnlessResumable = [&] {
                    if (files.fileSize(cached) >= expected)
                        _context.fs.remove(cached);
                };
                bool ok = fetch(-1);
                if (!ok && !broken)
                {
                    dropUnlessResumable();
                    if (_context.stopRequested())
                        return false;
                    ok = fetch(-1);
                }
                if (broken)
                    return stepError();
                if (!ok)
                {
                    dropUnlessResumable();
                    log.error("Download FAILED: " + name);
                    if (!setAside(record, "the download failed; will retry"))
                        return false;
                    continue;
                }
                if (files.fileSize(cached) != expected)
                {
                    // A complete answer of another size is not the record's file.
                    _context.fs.remove(cached);
                    log.error("Download FAILED: " + name + " Bad File Size");
                    if (!setAside(record, "the download did not have the file's size; will retry"))
                        return false;
                    continue;
                }
                failedInARow = 0;
                stamp();
                log.trace("Download OK: " + name);
            }
            return true;
        },
        stepError);
    return downloads;
}

} // namespace Nobrel::Sync
