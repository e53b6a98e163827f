/*
 * Brings the content of the files in _sendList to the server's upload folder, choosing for each
 * between skipping it, resuming a partial upload and sending it whole. The choice rests on the
 * size and checksum of what _serverRecords lists under the same path. The target folder is built
 * from _uploadPath, which doLock sets, so a lock has to come first. A failed upload is only logged
 * and the loop goes on, whereas a stop request or a changed file size ends the step with false.
 */
#include "engine/FSWorker.h"

#include "engine/StepGuard.h"
#include "engine/WorkerRequest.h"
#include "local/FSSyncRecord.h"
#include "net/NobrelConnector.h"
#include "net/NobrelXmlParser.h"
#include "net/QueryEncoding.h"
#include "support/Timing.h"
#include "support/Util.h"

#include <Poco/File.h>
#include <Poco/Logger.h>

#include <sstream>

namespace Nobrel::Sync {

namespace {

const char* const SEND = "Nobrel::Sync::FSWorker::doSendFiles";
const char* const SKIP = "Nobrel::Sync::FSWorker::doSkipUpload";

Poco::Logger& syncLog()
{
    return Poco::Logger::get("Sync");
}

} // namespace

bool FSWorker::doSendFiles()
{
    syncLog().trace(SEND);
    return guardStep(
        SEND, kPlainErrors,
        [&] {
            const std::size_t n = _sendList.size();
            for (std::size_t i = 0; i < n; ++i)
            {
                if (_stopRequested)
                    return false;
                auto record = asFSSyncRecord(_sendList[i]);
                // Type 0 records and deletions have no content to upload, but they still count in
                // n, so the progress numbers may jump.
                if (!record || record->getType() == 0 || record->isDeleted())
                    continue;
                const std::string progress = "(" + std::to_string(i + 1) + "/" + std::to_string(n) + ") ";
                putSyncStatus("UL: " + progress + record->getName());
                const std::string localFile = localPathOf(_syncFolder, record->getFullPath());
                // Joined with backslashes as record paths are, then converted as a whole to the
                // separator style of the server's system.
                const std::string remoteFolder =
                    toServerPathStyle(_uploadPath + "\\" + record->getParent(), serverOs());

                bool skipped = false;
                std::shared_ptr<FSSyncRecord> candidate;
                for (const auto& server : _serverRecords)
                {
                    if (server->getFullPath() != record->getFullPath())
                        continue;
                    if (server->getSize() == record->getSize())
                    {
                        putSyncStatus("SKIP: " + progress + record->getName());
                        // Equal size is not equal content: a same-size edit after an
                        // interrupted cycle must be sent, not skipped.
                        std::string remoteSum;
                        std::string localSum;
                        // The order matters: the server is asked to skip only after both checksums
                        // were obtained and agree. If any part fails, skipped stays false and no
                        // candidate is set, so the file is sent whole.
                        if (getCheckSum(record, record->getSize(), remoteSum, false) &&
                            Util::getFileCRC(localFile, localSum, 0, record->getSize()) && remoteSum == localSum &&
                            doSkipUpload(record))
                            skipped = true;
                        break;
                    }
                    // Picks a shorter server copy as a possible start of this file. Local 500
                    // against 300 on the server is a candidate; 300 against 500 is not, and
                    // neither is 8 against 5, because files of up to 10 bytes are sent whole.
                    if (record->getSize() > server->getSize() && record->getSize() > 10)
                    {
                        candidate = server;
                        break;
                    }
                }
                if (skipped)
                    continue;

                if (candidate)
                {
                    const std::int64_t s = candidate->getSize();
                    std::string remoteSum;
                    // Both checksums cover just the first s bytes, so with 300 of 500 bytes on the
                    // server the first 300 are compared. An empty server copy offers nothing to
                    // resume.
                    if (getCheckSum(record, s, remoteSum, false) && s != 0)
                    {
                        std::string localSum;
                        Util::getFileCRC(localFile, localSum, 0, s);
                        syncLog().trace("Get Local Checksum: " + localSum);
                        if (localSum == remoteSum)
                        {
                            syncLog().trace("Local and Remote Checksum Match: Resuming Upload from " +
                                            std::to_string(s));
                            // The last argument is s - 1, so 299 for 300 bytes present. The whole
                            // upload below passes -1, the value s = 0 would give, which is another
                            // reason for ruling out 0 above.
                            if (_connector->uploadFile(remoteFolder, localFile, "sync", s - 1))
                            {
                                syncLog().trace("FS Resume Upload OK: " + localFile);
                            }
                            else
                            {
                                syncLog().error("FS Resume Upload FAILED: " + localFile);
                            }
                            // Taken after a failed resume as well: the file is not sent whole in
                            // the same pass.
                            continue;
                        }
                        syncLog().trace("Local and Remote Checksum Don't Match: Doing Full Upload ");
                    }
                }

                // Whole upload; a missing file raises Poco's file exception here.
                const std::int64_t actual = static_cast<std::int64_t>(Poco::File(localFile).getSize());
                // The record describes the file as it was when its size was taken. If the file has
                // grown or shrunk since, its content would not fit the record, so the step ends
                // here and the remaining files are not sent either.
                if (actual != record->getSize())
                {
                    syncLog().error(std::string(SEND) +
                                    "Mismatch in Local File Size and Expected Size, maybe file size changed. for  " +
                                    localFile + " expected: " + std::to_string(record->getSize()) + " actual " +
                                    std::to_string(actual));
                    return false;
                }
                if (_connector->uploadFile(remoteFolder, localFile, "sync", -1))
                {
                    syncLog().trace("FS Upload OK: " + localFile);
                }
                else
                {
                    syncLog().error("FS Upload FAILED: " + localFile);
                }
            }
            // Failed uploads still go to the end transaction: the server checks
            // every file record against the content it holds and says why it
            // refuses (missing content, quota), which the user is then told.
            return true;
        },
        [&] {
            // Answers true like a failed upload does, but dropping _authenticated makes the next
            // doLock take its login branch.
            _authenticated = false;
            return true;
        });
}

// Asks the server to take the content it already holds for this record. Whatever goes wrong gives
// false, which costs no more than a whole upload, since doSendFiles then sends the file.
bool FSWorker::doSkipUpload(const std::shared_ptr<FSSyncRecord>& record)
{
    syncLog().trace(SKIP);
    return guardStep(
        SKIP, kPlainErrors,
        [&] {
            if (!_connector || !record)
                return false;
            WorkerRequest call(_connector->getBaseUrl(), Timing::current().syncRequestTimeoutSec);
            // The session cookies must be on the request before send(); without them the call is
            // given up.
            if (!_connector->addSessionCookies(call.request()))
            {
                syncLog().error(std::string(SKIP) + "ERROR Preparing HTTP");
                return false;
            }
            // Names and paths may contain characters such as & or spaces that would break up the
            // query, so they are encoded; the size is plain digits.
            call.request().setURI("/app/sync/skipupload?friendly=" + encodeQueryValue(_friendlyName) +
                                  "&name=" + encodeQueryValue(_clientId) + "&fullpath=" +
                                  encodeQueryValue(toServerPathStyle(record->getFullPath(), serverOs())) +
                                  "&size=" + std::to_string(record->getSize()));
            call.send();
            if (!answerUsable(call, SKIP))
                return false;
            std::istringstream body(call.readBody());
            RecordList records = NobrelXmlParser::parseNobrelXML("command", body);
            // An answer without records gives an empty result and so counts as not skipped; only
            // "true" or "1" is a yes.
            const std::string result = records.empty() ? std::string() : recordValue(records.front(), "result");
            if (result == "true" || result == "1")
            {
                syncLog().trace("FS Skip OK: " + record->getFullPath());
                return true;
            }
            syncLog().trace("FS Skip Fail: " + record->getFullPath());
            return false;
        },
        [&] {
            // False here, unlike in doSendFiles, because true would make the caller leave the file
            // out.
            _authenticated = false;
            return false;
        });
}

} // namespace Nobrel::Sync
