#pragma once

#include "support/DataSyncRecord.h"

#include <Poco/UUID.h>

#include <map>
#include <string>
#include <vector>

namespace Nobrel::Sync {

struct SyncContext;

/// What the download step did.
struct Downloads
{
    /// The step went through (files set aside included); false when it ended
    /// early (no cache folder, an unsafe base path, a broken connection, a stop).
    bool ok = false;
    /// The downloads that failed, by record: why. They are set aside; the rest
    /// of the list is applied.
    std::map<Poco::UUID, std::string> failed;
};

/// Fetches every changed file of a list of server records into the download
/// cache, resuming a partial file where the server confirms that its beginning
/// is unchanged.
///
/// Threading: the cycle's thread only.
class DownloadStep
{
public:
    /// downloadBasePath: where the server's committed files are (from the delta).
    DownloadStep(SyncContext& context, std::string downloadBasePath)
        : _context(context), _downloadBasePath(std::move(downloadBasePath))
    {
    }

    Downloads run(const std::vector<DataSync::DataSyncRecordPtr>& records);

private:
    SyncContext& _context;
    std::string _downloadBasePath;
};

} // namespace Nobrel::Sync
