#pragma once

#include "engine/SyncContext.h"
#include "local/FSSyncRecord.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Nobrel::Test {

/// What a cycle's steps report (status lines, notifications, failures), kept
/// for the test to look at instead of shown.
class RecordingReport : public Sync::SyncReport
{
public:
    void putSyncStatus(const std::string& status) override { statuses.push_back(status); }
    void post(const std::string& message) override { notifications.push_back(message); }
    void noteCycleFailure(const std::string& what) override { failures.push_back(what); }
    std::string getCycleFailure() const override;
    /// The status line as it stands ("" before any).
    std::string lastStatus() const { return statuses.empty() ? std::string() : statuses.back(); }

    std::vector<std::string> statuses;
    std::vector<std::string> notifications;
    std::vector<std::string> failures;
};

/// 2023-11-14 22:13:20 UTC in the record's time unit; files in the tests are
/// stamped relative to it.
constexpr std::int64_t kBaseMicros = 1700000000000000LL;
std::int64_t recordTimeAt(std::int64_t secondsAfterBase);

/// A record as the server sends it: path in "/" form (converted to "\"), parent
/// derived from it, created and updated by peer.
Sync::FSSyncRecordPtr remoteRecord(const std::string& path, int type, std::int64_t size, std::int64_t modified,
                                   const std::string& friendly = "PC1", const std::string& peer = "hostA");

/// Every file, folder and link below root (relative path → description of its
/// type, size, content digest and modification time), links not followed.
std::map<std::string, std::string> snapshot(const std::string& root);

void makeFile(const std::string& path, const std::string& content, std::int64_t modifiedRecordTime);
std::int64_t modifiedOf(const std::string& path);
/// Names in folder that look like the install's temporary files.
int temporaryFilesIn(const std::string& folder);

/// What the system under the test can do, asked of it with a probe file made
/// in folder: whether it keeps an executable bit (Windows has none), and
/// whether its trash takes a file (wine's Recycle Bin takes none).
bool systemKeepsExecutableBit(const std::string& folder);
bool systemTrashTakesFiles(const std::string& folder);

/// A symbolic link at link to target (a folder link when target is a folder);
/// false where the system makes none (Windows without the privilege, wine).
bool makeLink(const std::string& target, const std::string& link);

} // namespace Nobrel::Test
