// The worker's download step: every changed file of the remote change list is
// fetched into the download cache, resuming a partial file where the server
// confirms that its beginning is unchanged.
#include "engine/FSWorker.h"
#include "engine/LocalFiles.h"

#include "engine/RemotePathGuard.h"
#include "engine/StepGuard.h"
#include "engine/WorkerRequest.h"
#include "local/FSSyncRecord.h"
#include "net/NobrelConnector.h"
#include "net/NobrelXmlParser.h"
#include "net/QueryEncoding.h"
#include "platform/Platform.h"
#include "support/Timing.h"
#include "support/Util.h"

#include <Poco/Logger.h>

#include <filesystem>
#include <limits>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace Nobrel::Sync {

namespace {

const char* const GET_CHECKSUM = "Nobrel::Sync::FSWorker::getCheckSum";
const char* const DOWNLOAD_FILES = "Nobrel::Sync::FSWorker::doDownloadFiles";

Poco::Logger& syncLog()
{
    return Poco::Logger::get("Sync");
}

} // namespace

bool FSWorker::getCheckSum(const std::shared_ptr<FSSyncRecord>& record, std::int64_t length, std::string& checksum,
                           bool download)
{
    syncLog().trace(GET_CHECKSUM);
    return guardStep(
        GET_CHECKSUM, kPlainErrors,
        [&] {
            if (!_connector || !record)
            {
                syncLog().error(std::string(GET_CHECKSUM) + "ERROR Preparing HTTP");
                return false;
            }
            WorkerRequest call(_connector->getBaseUrl(), Timing::current().syncRequestTimeoutSec);
            if (!_connector->addSessionCookies(call.request()))
            {
                syncLog().error(std::string(GET_CHECKSUM) + "ERROR Preparing HTTP");
                return false;
            }
            const std::string path = toServerPathStyle(
                download ? _downloadBasePath + "\\" + record->getFullPath() : record->getFullPath(), serverOs());
            call.request().setURI("/app/sync/getchecksum?friendly=" + encodeQueryValue(_friendlyName) +
                                  (download ? "&download=1" : "&download=0") + "&fullpath=" + encodeQueryValue(path) +
                                  "&name=" + encodeQueryValue(_clientId) + "&start=0&length=" +
                                  std::to_string(length));
            call.send();
            if (!answerUsable(call, GET_CHECKSUM))
                return false;
            std::istringstream body(call.readBody());
            RecordList records = NobrelXmlParser::parseNobrelXML("command", body);
            if (records.empty())
                return false;
            const std::string result = recordValue(records.front(), "result");
            if (result != "true" && result != "1")
                return false;
            const std::string message = recordValue(records.front(), "message");
            syncLog().trace("GetRemote Checksum: " + message);
            checksum = message;
            return true;
        },
        [&] {
            _authenticated = false;
            return false;
        });
}

bool FSWorker::doDownloadFiles()
{
    Poco::Logger& log = syncLog();
    log.trace(DOWNLOAD_FILES);
    return guardStep(
        DOWNLOAD_FILES, kDeltaErrors,
        [&] {
            const std::string cacheFolder = getCacheFolder();
            std::error_code ec;
            // The cache itself must be a real folder: a link in its place would
            // take every download somewhere else.
            if (!RemotePathGuard::noLinkBelow(_dataFolder, ".nobrelcache"))
            {
                log.error("Failed creating sync cache directory!");
                return false;
            }
            if (!fs::is_directory(cacheFolder, ec))
                fs::create_directories(cacheFolder, ec);
            if (!fs::is_directory(cacheFolder, ec))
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

                // A record the apply step would refuse is not fetched either: its
                // path must stay inside the cache, and nothing below the cache may
                // be a link.
                if (!RemotePathGuard::isSafeRelativePath(fullPath) ||
                    !RemotePathGuard::isSafeRelativePath(record->getParent(), true) ||
                    record->getParent() != LocalFiles::parentOf(fullPath) || !RemotePathGuard::noLinkBelow(cacheFolder, fullPath))
                {
                    log.error("FS Refused download of unsafe path: " + Util::printable(fullPath));
                    continue;
                }

                const std::string remotePath =
                    toServerPathStyle(_downloadBasePath + "\\" + fullPath, serverOs());
                const std::string cacheSub = localPathOf(cacheFolder, record->getParent());
                const std::string cached = localPathOf(cacheFolder, fullPath);
                const std::int64_t expected = record->getSize();

                if (!fs::is_directory(cacheSub, ec))
                {
                    fs::create_directories(cacheSub, ec);
                    if (!fs::is_directory(cacheSub, ec))
                    {
                        log.error("Failed creating download local directory!");
                        if (!setAside(record, "its download folder could not be made; will retry"))
                            return false;
                        continue;
                    }
                }

                auto stamp = [&] {
                    applyAttribs(record->getAttribs(), cached);
                    Platform::Platform::instance().setModifiedTime(cached, LocalFiles::recordMicros(record->getModified()));
                    std::int64_t readBack = 0;
                    fileModifiedTime(cached, readBack);
                    log.trace("After Set: " + std::to_string(readBack) +
                              " | Requested: " + std::to_string(record->getModified()));
                };

                // A shorter cached download goes on from its end once the server
                // confirms that the part present is the beginning of its file.
                auto resume = [&](std::int64_t present) {
                    std::string remoteSum;
                    if (!getCheckSum(record, present, remoteSum, true))
                        return false;
                    std::string localSum;
                    Util::getFileCRC(cached, localSum, 0, present, nullptr);
                    log.trace("Get Local Checksum: " + localSum);
                    if (localSum != remoteSum)
                        return false;
                    log.trace("Checksum Matches, Resume Download from " + std::to_string(present));
                    if (!_connector ||
                        !_connector->downloadFile(remotePath, name, cached, "sync", present, -1, expected))
                    {
                        log.error("Resume Download. Will try normal download. FAILED: " + name);
                        return false;
                    }
                    if (LocalFiles::regularFileSize(cached) != expected)
                    {
                        log.error("Size Mismatch after Resume Download FAILED: " + name + " Bad File Size");
                        log.error("Resume Download. Will try normal download. FAILED: " + name);
                        return false;
                    }
                    stamp();
                    log.trace("Resume Download OK: " + name);
                    return true;
                };

                std::int64_t present = LocalFiles::regularFileSize(cached);
                if (present >= 0 && present == expected)
                {
                    // A cached file of the right size may still be an older
                    // version (left by an earlier cycle): the server's checksum
                    // says whether it is this one.
                    std::string remoteSum;
                    std::string localSum;
                    const bool matches =
                        expected == 0 || (getCheckSum(record, expected, remoteSum, true) && !remoteSum.empty() &&
                                          Util::getFileCRC(cached, localSum, 0, expected, nullptr) &&
                                          localSum == remoteSum);
                    if (matches)
                    {
                        stamp();
                        log.trace("Download Exists in cache: " + fullPath);
                        continue;
                    }
                    log.trace("Cached download is not the server's version: " + fullPath);
                    fs::remove(cached, ec);
                    present = -1;
                }
                if (present >= 0 && present < expected && resume(present))
                    continue;

                // What a failed download leaves is resumed next time only when it
                // is a beginning of the file: shorter than the record. Anything
                // else (a server that sent more, cut at the size) is not kept.
                auto dropUnlessResumable = [&] {
                    if (LocalFiles::regularFileSize(cached) >= expected)
                        fs::remove(cached, ec);
                };
                bool ok = _connector && _connector->downloadFile(remotePath, name, cached, "sync", -1, -1, expected);
                if (!ok)
                {
                    dropUnlessResumable();
                    if (_stopRequested)
                        return false;
                    ok = _connector && _connector->downloadFile(remotePath, name, cached, "sync", -1, -1, expected);
                }
                if (!ok)
                {
                    dropUnlessResumable();
                    log.error("Download FAILED: " + name);
                    if (!setAside(record, "the download failed; will retry"))
                        return false;
                    continue;
                }
                if (LocalFiles::regularFileSize(cached) != expected)
                {
                    // A complete answer of another size is not the record's file.
                    fs::remove(cached, ec);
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
        [&] {
            _authenticated = false;
            noteCycleFailure("the downloads stopped at an error");
            return true;
        });
}

} // namespace Nobrel::Sync
