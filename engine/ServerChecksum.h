#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Nobrel::Sync {

class FSSyncRecord;
struct SyncContext;

/// The server's checksums of a record's file, compared with a local file's, to
/// tell whether a transfer may go on from where an earlier one stopped.
///
/// Threading: the cycle's thread only.
class ServerChecksum
{
public:
    /// downloadBasePath: where the committed files are (from the delta); the
    /// staged uploads need none.
    ServerChecksum(SyncContext& context, std::string downloadBasePath = std::string())
        : _context(context), _downloadBasePath(std::move(downloadBasePath))
    {
    }

    /// The server's checksum of the first length bytes of the record's file:
    /// download true asks for the committed file, false for the staged upload.
    bool getCheckSum(const std::shared_ptr<FSSyncRecord>& record, std::int64_t length, std::string& checksum,
                     bool download);
    /// Whether the first length bytes of localFile are those the server holds
    /// of the record (committed: its file, else this client's staged upload),
    /// by the two checksums: a transfer may then go on from length. A checksum
    /// that cannot be had matches nothing.
    bool sameBeginning(const std::shared_ptr<FSSyncRecord>& record, bool committed, const std::string& localFile,
                       std::int64_t length);

private:
    SyncContext& _context;
    std::string _downloadBasePath;
};

} // namespace Nobrel::Sync
