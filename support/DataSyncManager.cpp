#include "support/DataSyncManager.h"

#include <map>

namespace Nobrel::DataSync {

std::vector<DataSyncRecordPtr> DataSyncManager::getDeltaRecordSet(const DataSyncStore& store,
                                                                  const DataSyncStatusSet& remote)
{
    std::vector<DataSyncRecordPtr> delta;
    for (const auto& [id, record] : store.getRecords())
    {
        if (!remote.covers(record->getUpdatedPeer(), record->getUpdatedVersion()))
            delta.push_back(record);
    }
    return delta;
}

bool DataSyncManager::applyDeltaRecordSet(DataSyncStore& store, const DataSyncStatusSet& senderStatus,
                                          const DataSyncStatusSet& /*receiverStatus*/,
                                          const std::string& senderPeer, const DataSyncStrategy& strategy,
                                          std::vector<DataSyncRecordPtr>& records, DataSyncStatistics& statistics)
{
    if (!DataSyncStatusSet::isValidPeer(senderPeer))
        return false;

    const DataSyncStatusSet& ownStatus = store.getSyncStatusSet();
    DataSyncStatistics stats;
    stats.received = static_cast<int>(records.size());

    // Decisions are made against the store as loaded plus what this delta already
    // accepted; nothing touches the store until every record has been judged, so
    // a refusal leaves it exactly as it was.
    std::map<Poco::UUID, DataSyncRecordPtr> accepted;
    std::map<Poco::UUID, bool> conflicted;
    for (const auto& incoming : records)
    {
        if (!incoming || incoming->getId().isNull() || incoming->getUpdatedVersion() <= 0 ||
            !DataSyncStatusSet::isValidPeer(incoming->getUpdatedPeer()))
            return false;
        // A sender that does not know its own records would make us claim
        // knowledge we do not have after the merge below.
        if (!senderStatus.covers(incoming->getUpdatedPeer(), incoming->getUpdatedVersion()))
            return false;

        auto pending = accepted.find(incoming->getId());
        DataSyncRecordPtr local = pending != accepted.end() ? pending->second : store.getRecord(incoming->getId());

        bool accept = false;
        bool conflict = false;
        if (!local)
            accept = true;
        else if (local->sameStamp(*incoming))
            accept = false;
        else if (senderStatus.covers(local->getUpdatedPeer(), local->getUpdatedVersion()))
            accept = true;
        else if (ownStatus.covers(incoming->getUpdatedPeer(), incoming->getUpdatedVersion()))
            accept = false;
        else
        {
            DataSyncRecordPtr winner;
            if (!strategy.resolveConflict(local, incoming, winner) || !winner)
                return false;
            accept = (winner == incoming);
            conflict = accept;
        }

        if (accept)
        {
            accepted[incoming->getId()] = incoming;
            conflicted[incoming->getId()] = conflict || conflicted[incoming->getId()];
        }
    }

    // Commit: one entry per accepted id, in the order the sender gave.
    std::vector<DataSyncRecordPtr> toApply;
    for (const auto& incoming : records)
    {
        auto it = accepted.find(incoming->getId());
        if (it == accepted.end() || it->second != incoming)
            continue;
        bool conflict = conflicted[incoming->getId()];
        incoming->isConflict(conflict);
        auto copy = incoming->clone();
        copy->isConflict(false);
        store.putRemoteRecord(copy);
        toApply.push_back(incoming);
        ++stats.accepted;
        if (conflict)
            ++stats.conflicts;
        accepted.erase(it);
    }
    stats.dropped = stats.received - stats.accepted;
    store.mergeSyncStatusSet(senderStatus);

    records.swap(toApply);
    statistics = stats;
    return true;
}

} // namespace Nobrel::DataSync
