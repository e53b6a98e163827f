#pragma once

#include "engine/FSWorker.h"
#include "local/FSSyncRecord.h"

#include <cstdint>
#include <map>
#include <string>

namespace Nobrel::Test {

/// The worker with its cycle state open to tests, which call the steps directly
/// instead of running the thread.
class TestableWorker : public Sync::FSWorker
{
public:
    using FSWorker::FSWorker;
    using FSWorker::_authenticated;
    using FSWorker::_changed;
    using FSWorker::_clientId;
    using FSWorker::_conflicts;
    using FSWorker::_server;
    using FSWorker::_downloadBasePath;
    using FSWorker::_downloadFailed;
    using FSWorker::_friendlyName;
    using FSWorker::_localStatus;
    using FSWorker::_remotePeer;
    using FSWorker::_remoteStatus;
    using FSWorker::_remoteChanges;
    using FSWorker::_removed;
    using FSWorker::_sendList;
    using FSWorker::_settings;
    using FSWorker::_sendAside;
    using FSWorker::_stopRequested;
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

} // namespace Nobrel::Test
