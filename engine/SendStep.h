#pragma once

#include "support/DataSyncRecord.h"

#include <Poco/UUID.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Nobrel::Sync {

class FSSyncRecord;
class SyncProblems;
struct SyncContext;

/// A transaction the server began for this client's changes.
struct Transaction
{
    /// The server's status set as the transaction began.
    std::string remoteStatus;
    /// What this client staged earlier and the server still holds.
    std::vector<std::shared_ptr<FSSyncRecord>> staged;
    /// The local changes the server's status set does not cover: to send.
    std::vector<DataSync::DataSyncRecordPtr> sendList;
};

/// What the send step did.
struct Sent
{
    /// The step went through (files set aside included).
    bool ok = false;
    /// The local changes kept out of the end transaction, by record: why
    /// (empty: held back without a problem of its own).
    std::map<Poco::UUID, std::string> aside;
};

/// Begins a transaction and sends the files of the local changes, resuming an
/// upload the server holds part of and skipping one it holds whole. One file
/// that cannot be read or sent is set aside; the rest go on.
///
/// Threading: the cycle's thread only.
class SendStep
{
public:
    /// uploadPath: where the server takes this client's uploads (from the lock).
    SendStep(SyncContext& context, SyncProblems& problems, std::string uploadPath)
        : _context(context), _problems(problems), _uploadPath(std::move(uploadPath))
    {
    }

    /// The transaction; none when the server did not begin one.
    std::optional<Transaction> begin();
    /// Sends the files of the transaction's send list.
    Sent run(const Transaction& transaction);

private:
    /// Sends the i-th of n files; false when it was set aside (see Sent::aside).
    bool sendOneFile(const Transaction& transaction, const std::shared_ptr<FSSyncRecord>& record, std::size_t i,
                     std::size_t n, Sent& sent);
    bool doSkipUpload(const std::shared_ptr<FSSyncRecord>& record);

    SyncContext& _context;
    SyncProblems& _problems;
    std::string _uploadPath;
    /// An upload of this step found the account's quota used up.
    bool _quotaExceeded = false;
};

} // namespace Nobrel::Sync
