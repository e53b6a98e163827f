// The worker's download step: every changed file of the remote change list is
// fetched into the download cache, resuming a partial file where the server
// confirms that its beginning is unchanged.
#include "engine/FSWorker.h"
#include "engine/LocalFiles.h"

#include "engine/RemotePathGuard.h"
#include "local/FSSyncRecord.h"
#include "net/StepGuard.h"
#include "net/SyncServer.h"
#include "platform/FileSystem.h"
#include "support/Util.h"

#include <Poco/Logger.h>

#include <istream>
#include <limits>
#include <memory>
#include <vector>

namespace Nobrel::Sync {

namespace {

const char* const GET_CHECKSUM = "Nobrel::Sync::FSWorker::getCheckSum";
const char* const DOWNLOAD_FILES = "Nobrel::Sync::FSWorker::doDownloadFiles";

Poco::Logger& syncLog()
{
    return Poco::Logger::get("Sync");
}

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

bool FSWorker::getCheckSum(const std::shared_ptr<FSSyncRecord>& record, std::int64_t length, std::string& checksum,
                           bool download)
{
    syncLog().trace(GET_CHECKSUM);
    return guardStep(
        GET_CHECKSUM, kPlainErrors,
        [&] {
            if (!_server || !record)
                return false;
            const ChecksumResult sum = _server->checksum(
                download ? ServerFile::committedAt(_downloadBasePath, record->getFullPath())
                         : ServerFile::staged(record->getFullPath()),
                length);
            if (sum.loginGone)
                _authenticated = false;
            if (!sum.ok())
                return false;
            checksum = sum.checksum;
            return true;
        },
        [&] {
            _authenticated = false;
            return false;
        });
}

bool FSWorker::sameBeginning(const std::shared_ptr<FSSyncRecord>& record, bool committed,
                             const std::string& localFile, std::int64_t length)
{
    std::string remoteSum;
    if (!getCheckSum(record, length, remoteSum, committed) || remoteSum.empty())
        return false;
    // A file shorter than length, or one that cannot be read, has no sum.
    std::string localSum;
    const std::unique_ptr<std::istream> in =
        LocalFiles(_fs).fileSize(localFile) >= length ? _fs.openRead(localFile) : nullptr;
    const bool summed = in && Util::getStreamCRC(*in, localSum, length) && !localSum.empty();
    syncLog().trace("Get Local Checksum: " + localSum);
    return summed && localSum == remoteSum;
}

bool FSWorker::doDownloadFiles()
{
    Poco::Logger& log = syncLog();
    log.trace(DOWNLOAD_FILES);
    auto stepError = [&] {
        _authenticated = false;
        noteCycleFailure("the downloads stopped at an error");
        return true;
    };
    return guardStep(
        DOWNLOAD_FILES, kDeltaErrors,
        [&] {
            const std::string cacheFolder = getCacheFolder();
            const LocalFiles files(_fs);
            // The cache itself must be a real folder: a link in its place would
            // take every download somewhere else.
            if (!RemotePathGuard::noLinkBelow(_dataFolder, ".nobrelcache"))
            {
                log.error("Failed creating sync cache directory!");
                return false;
            }
            if (!makeFolders(_fs, cacheFolder))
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

            _downloadFailed.clear();
            const std::size_t n = _remoteChanges.size();
            // One file that keeps failing is set aside; failing one after the
            // other means the server or the connection is gone: the step ends.
            int failedInARow = 0;
            auto setAside = [&](const std::shared_ptr<FSSyncRecord>& record, const std::string& reason) {
                _downloadFailed[record->getId()] = reason;
                noteCycleFailure("the download of " + Util::printable(toForwardSlashes(record->getFullPath())) +
                                 " failed (" + reason + ")");
                return ++failedInARow < 3;
            };
            for (std::size_t i = 0; i < n; ++i)
            {
                if (_stopRequested)
                    return false;
                std::shared_ptr<FSSyncRecord> record = asFSSyncRecord(_remoteChanges[i]);
                if (!record || record->getType() == 0 || record->isDeleted())
                    continue;

                const std::string& fullPath = record->getFullPath();
                const std::string& name = record->getName();
                putSyncStatus("DL: (" + std::to_string(i + 1) + "/" + std::to_string(n) + ") " + name);

                // Its path was checked when the delta was read; what the disk
                // holds is checked here: nothing below the cache may be a link.
                if (!RemotePathGuard::noLinkBelow(cacheFolder, fullPath))
                {
                    log.error("FS Refused download of unsafe path: " + Util::printable(fullPath));
                    continue;
                }

                const ServerFile remote = ServerFile::committedAt(_downloadBasePath, fullPath);
                // The folder is taken from the path that was checked.
                const std::string cacheSub = localPathOf(cacheFolder, LocalFiles::parentOf(fullPath));
                const std::string cached = localPathOf(cacheFolder, fullPath);
                const std::int64_t expected = record->getSize();

                if (!makeFolders(_fs, cacheSub))
                {
                    log.error("Failed creating download local directory!");
                    if (!setAside(record, "its download folder could not be made; will retry"))
                        return false;
                    continue;
                }

                auto stamp = [&] {
                    // Only the cache copy: the install sets both again on what it puts in place.
                    applyAttribs(record->getAttribs(), cached, _fs);
                    _fs.setModifiedTime(cached, LocalFiles::recordMicros(record->getModified()));
                    std::int64_t readBack = 0;
                    fileModifiedTime(cached, readBack, _fs);
                    log.trace("After Set: " + std::to_string(readBack) +
                              " | Requested: " + std::to_string(record->getModified()));
                };

                // A download that broke (not one the server refused) ends the
                // step, as an error of the step does.
                bool broken = false;
                auto fetch = [&](std::int64_t from) {
                    if (!_server)
                        return false;
                    const CallResult got = _server->download(remote, name, cached, from, expected);
                    broken = broken || got.status == CallStatus::Broken;
                    return got.ok();
                };
                // A shorter cached download goes on from its end once the server
                // confirms that the part present is the beginning of its file.
                auto resume = [&](std::int64_t present) {
                    if (!sameBeginning(record, true, cached, present))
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
                    if (expected == 0 || sameBeginning(record, true, cached, expected))
                    {
                        stamp();
                        log.trace("Download Exists in cache: " + fullPath);
                        continue;
                    }
                    log.trace("Cached download is not the server's version: " + fullPath);
                    _fs.remove(cached);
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
                        _fs.remove(cached);
                };
                bool ok = fetch(-1);
                if (!ok && !broken)
                {
                    dropUnlessResumable();
                    if (_stopRequested)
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
                    _fs.remove(cached);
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
}

} // namespace Nobrel::Sync
