// The server's checksums of a record's file against a local file's.
#include "engine/ServerChecksum.h"

#include "engine/LocalFiles.h"
#include "engine/SyncContext.h"
#include "engine/SyncLog.h"
#include "local/FSSyncRecord.h"
#include "net/StepGuard.h"
#include "net/SyncServer.h"
#include "platform/FileSystem.h"
#include "support/Util.h"

#include <istream>
#include <memory>

namespace Nobrel::Sync {

namespace {

const char* const GET_CHECKSUM = "Nobrel::Sync::FSWorker::getCheckSum";

} // namespace

// Asks the server for the sum of the first length bytes. The checksum argument is written only
// after a good answer, so on false the caller's string keeps what it held.
bool ServerChecksum::getCheckSum(const std::shared_ptr<FSSyncRecord>& record, std::int64_t length,
                                 std::string& checksum, bool download)
{
    syncLog().trace(GET_CHECKSUM);
    return guardStep(
        GET_CHECKSUM, kPlainErrors,
        [&] {
            if (!_context.server || !record)
                return false;
            const ChecksumResult sum = _context.server->checksum(
                download ? ServerFile::committedAt(_downloadBasePath, record->getFullPath())
                         : ServerFile::staged(record->getFullPath()),
                length);
            // Noted before the result is judged, so that a failed call still records the lost
            // login.
            if (sum.loginGone)
                _context.authenticated = false;
            if (!sum.ok())
                return false;
            checksum = sum.checksum;
            return true;
        },
        [&] {
            _context.authenticated = false;
            return false;
        });
}

bool ServerChecksum::sameBeginning(const std::shared_ptr<FSSyncRecord>& record, bool committed,
                                   const std::string& localFile, std::int64_t length)
{
    std::string remoteSum;
    // The server is asked first; without its sum the local file is not opened. An empty sum is
    // turned down here and again for the local side, so two missing sums cannot pass as equal.
    if (!getCheckSum(record, length, remoteSum, committed) || remoteSum.empty())
        return false;
    // A file shorter than length, or one that cannot be read, has no sum.
    std::string localSum;
    // With length 4096 and a local file of 1000 bytes the stream stays null, summed is false and
    // nothing matches, instead of comparing a sum over fewer bytes than the server's.
    const std::unique_ptr<std::istream> in =
        LocalFiles(_context.fs).fileSize(localFile) >= length ? _context.fs.openRead(localFile) : nullptr;
    const bool summed = in && Util::getStreamCRC(*in, localSum, length) && !localSum.empty();
    syncLog().trace("Get Local Checksum: " + localSum);
    return summed && localSum == remoteSum;
}

} // namespace Nobrel::Sync
