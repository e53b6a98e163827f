/*
 * Checks the rules by which two stores exchange changes. Each record carries a stamp of peer and
 * version, and a status set names the highest version known from each peer, so a change is new to
 * a side whose set does not cover its stamp. The tests go from the text form of status sets,
 * through local changes in a store, to computing a delta and applying it with a conflict strategy.
 * Applying either succeeds as a whole, cutting the list down to the accepted records and merging
 * the sender's knowledge, or fails and changes nothing.
 */
#include "support/DataSyncManager.h"
#include "support/DataSyncRecord.h"
#include "support/DataSyncStatusSet.h"
#include "support/DataSyncStore.h"
#include "support/DataSyncStrategy.h"
#include "support/Exception.h"
#include "support/Util.h"

#include <gtest/gtest.h>

using namespace Nobrel::DataSync;

namespace {

// The id depends on the path alone, so a test can build a record and later look it up by the same
// short name.
Poco::UUID idOf(const std::string& path)
{
    return Nobrel::Util::createUUIDFromString(path);
}

// The one version and peer serve as both the update stamp and the creation stamp. Tests that need
// the two to differ call the constructor themselves.
DataSyncRecordPtr record(const std::string& path, std::int64_t version, const std::string& peer, bool deleted = false)
{
    return std::make_shared<DataSyncRecord>(idOf(path), version, peer, version, peer, deleted ? 1 : 0);
}

// Builds a store as if loaded from disk. insert() neither stamps a record nor marks it dirty,
// unlike addNewRecord(), so whatever is dirty later comes from the step under test. The store
// holds the same record objects the caller passed, which lets tests compare pointers.
DataSyncStore storeWith(const std::string& status, std::vector<DataSyncRecordPtr> records,
                        const std::string& peer = "me")
{
    DataSyncStore store;
    EXPECT_TRUE(store.init("FSDATASTORE", status, peer));
    for (auto& r : records)
        store.insert(r);
    return store;
}

} // namespace

TEST(DataSyncStatusSet, ParsesOnlyCanonicalText)
{
    struct Case
    {
        const char* text;
        bool valid;
    };
    // Each set has exactly one valid spelling: peers sorted and unique, versions from 1 up without
    // sign or leading zero, no stray separators. The largest version accepted is the maximum of a
    // signed 64-bit integer, and one more is refused.
    const Case cases[] = {
        {"", true},
        {"a=1", true},
        {"SYNCSERVER=12;a=3", true},
        {"3f2a-peer=9223372036854775807", true},
        {"a", false},
        {"a=", false},
        {"=1", false},
        {"a=0", false},
        {"a=01", false},
        {"a=-1", false},
        {"a=+1", false},
        {"a=1x", false},
        {"b=1;a=2", false},       // not sorted
        {"a=1;a=2", false},       // duplicate
        {"a=1;", false},
        {";a=1", false},
        {"a=1;;b=2", false},
        {"a=9223372036854775808", false}, // overflow
        {"a\n=1", false},
        {"a=b=1", false},
    };
    for (const auto& c : cases)
    {
        DataSyncStatusSet set;
        EXPECT_EQ(DataSyncStatusSet::parse(c.text, set), c.valid) << c.text;
        if (c.valid)
        {
            // Writing a parsed set must give back the same text, which is what makes comparing the
            // texts meaningful.
            EXPECT_EQ(set.toString(), c.text);
        }
    }
    // The constructor has no result to return, so it throws on text for which parse() returns
    // false.
    EXPECT_THROW(DataSyncStatusSet("a=0"), Nobrel::Exception);
}

TEST(DataSyncStatusSet, CoversAndMergesPointwise)
{
    DataSyncStatusSet a("p=3;q=1");
    DataSyncStatusSet b("q=5;r=2");
    EXPECT_TRUE(a.covers("p", 3));
    EXPECT_FALSE(a.covers("p", 4));
    EXPECT_FALSE(a.covers("r", 1));
    // Version 0 means no change at all, so it is covered even for a peer the set does not list.
    EXPECT_TRUE(a.covers("r", 0));
    a.merge(b);
    // Merging takes the higher version for each peer: q becomes max(1, 5) = 5, while p and r are
    // carried over from the one set that has them.
    EXPECT_EQ(a.toString(), "p=3;q=5;r=2");
}

TEST(DataSyncStore, LocalChangesAreStampedAndDirty)
{
    DataSyncStore store = storeWith("", {record("old", 1, "other")});
    EXPECT_TRUE(store.getDirtyRecords().empty());

    auto created = std::make_shared<DataSyncRecord>(idOf("new"));
    store.addNewRecord(created);
    // The store fills in the stamp with its own peer name and the next version. For a new record
    // the creation stamp is the same.
    EXPECT_EQ(created->getUpdatedPeer(), "me");
    EXPECT_EQ(created->getUpdatedVersion(), 1);
    EXPECT_EQ(created->getCreatedVersion(), 1);
    EXPECT_EQ(created->getCreatedPeer(), "me");

    auto old = store.getRecord(idOf("old"));
    store.deleteRecord(old);
    // Deleting keeps the record as a tombstone with a new stamp, so that the deletion can be sent
    // to other peers like an edit.
    EXPECT_TRUE(old->isDeleted());
    EXPECT_EQ(old->getUpdatedVersion(), 2);
    EXPECT_EQ(old->getCreatedPeer(), "other"); // creation is kept

    // Updating a tombstone brings the record back to life and takes the next version: creation
    // took 1, deletion 2, this takes 3.
    store.updateRecord(old);
    EXPECT_FALSE(old->isDeleted());
    EXPECT_EQ(store.getSyncStatusSet().toString(), "me=3");

    auto dirty = store.getDirtyRecords();
    // Two records, not three changes: "old" was changed twice but is listed once.
    ASSERT_EQ(dirty.size(), 2u);
    EXPECT_TRUE(dirty.begin()->first < std::next(dirty.begin())->first); // id order
    store.clearDirtyRecords();
    EXPECT_TRUE(store.getDirtyRecords().empty());
}

TEST(DataSyncStore, NeverReusesOwnVersionWhenStatusTextWasLost)
{
    // The status text is gone but records stamped by this peer remain: a new
    // change must not reuse a version the server may already cover.
    DataSyncStore store = storeWith("", {record("a", 7, "me")});
    auto r = std::make_shared<DataSyncRecord>(idOf("b"));
    store.addNewRecord(r);
    // The next version follows the highest own stamp found among the records, so 7 leads to 8
    // although the status text gave nothing.
    EXPECT_EQ(r->getUpdatedVersion(), 8);
}

TEST(DataSyncStore, InvalidStatusTextIsReported)
{
    DataSyncStore store;
    EXPECT_FALSE(store.init("FSDATASTORE", "garbage", "me"));
    // After a refused text the set is empty, with nothing half parsed left in it.
    EXPECT_TRUE(store.getSyncStatusSet().empty());
}

TEST(DataSyncManager, DeltaHoldsWhatTheOtherSideHasNotSeen)
{
    // The other side knows me up to 1 and x up to 4. That covers a (me 1) and c (x 4), and leaves
    // b (me 3) as the only record to send.
    DataSyncStore store = storeWith("me=3;x=4", {record("a", 1, "me"), record("b", 3, "me", true), record("c", 4, "x")});
    auto delta = DataSyncManager::getDeltaRecordSet(store, DataSyncStatusSet("me=1;x=4"));
    ASSERT_EQ(delta.size(), 1u);
    EXPECT_EQ(delta[0]->getId(), idOf("b")); // tombstones travel too
    EXPECT_TRUE(DataSyncManager::getDeltaRecordSet(store, DataSyncStatusSet("me=3;x=4")).empty());
}

TEST(DataSyncManager, ApplyDecidesPerRecord)
{
    struct Case
    {
        const char* name;
        DataSyncRecordPtr local;  // null: the store has none
        DataSyncRecordPtr incoming;
        const char* ownStatus;
        const char* senderStatus;
        bool accepted;
        bool conflict;
    };
    // The order of the questions shows in these cases. Equal stamps are dropped. If the sender's
    // set covers our stamp, its change was made on top of ours and is accepted. If our set covers
    // the incoming stamp, it is old news and dropped. If neither side knew the other's change, it
    // is a conflict, which this strategy settles for the sender, even when the incoming change is
    // a deletion.
    const Case cases[] = {
        {"unknown record", nullptr, record("f", 2, "s"), "", "s=2", true, false},
        {"same change", record("f", 2, "s"), record("f", 2, "s"), "s=2", "s=2", false, false},
        {"sender saw ours", record("f", 1, "me"), record("f", 5, "s"), "me=1", "me=1;s=5", true, false},
        {"we saw theirs", record("f", 6, "me"), record("f", 5, "s"), "me=6;s=5", "s=5", false, false},
        {"concurrent edits", record("f", 6, "me"), record("f", 5, "s"), "me=6", "s=5", true, true},
        {"concurrent delete", record("f", 6, "me"), record("f", 5, "s", true), "me=6", "s=5", true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        DataSyncStore store = storeWith(c.ownStatus, c.local ? std::vector{c.local} : std::vector<DataSyncRecordPtr>{});
        std::vector<DataSyncRecordPtr> list{c.incoming};
        DataSyncStatistics stats;
        // The list is both input and output: dropped records are removed from it, so afterwards it
        // holds what the caller still has to carry out.
        ASSERT_TRUE(DataSyncManager::applyDeltaRecordSet(store, DataSyncStatusSet(c.senderStatus), DataSyncStatusSet(),
                                                         "SYNCSERVER", RemoteWinsSyncStrategy(), list, stats));
        EXPECT_EQ(list.size(), c.accepted ? 1u : 0u);
        EXPECT_EQ(stats.accepted, c.accepted ? 1 : 0);
        EXPECT_EQ(stats.conflicts, c.conflict ? 1 : 0);
        if (c.accepted)
        {
            EXPECT_EQ(list[0]->isConflict(), c.conflict);
            // An accepted record keeps the stamp it came with. A fresh local stamp would make it
            // look like a new change and send it round again.
            EXPECT_TRUE(store.getRecord(idOf("f"))->sameStamp(*c.incoming));
            EXPECT_EQ(store.getDirtyRecords().size(), 1u);
        }
        // Knowledge grows by the sender's.
        DataSyncStatusSet expected(c.ownStatus);
        // The sender's set is merged even when the record was dropped, because having examined a
        // delta counts as knowing it.
        expected.merge(DataSyncStatusSet(c.senderStatus));
        EXPECT_EQ(store.getSyncStatusSet(), expected);
    }
}

TEST(DataSyncManager, ApplyingTheSameDeltaTwiceChangesNothing)
{
    DataSyncStore store = storeWith("me=1", {record("a", 1, "me")});
    DataSyncStatusSet sender("me=1;s=3");
    std::vector<DataSyncRecordPtr> list{record("a", 3, "s"), record("b", 2, "s")};
    // Copied before the first call, since that call may shorten its list.
    auto again = list;
    DataSyncStatistics stats;
    ASSERT_TRUE(DataSyncManager::applyDeltaRecordSet(store, sender, {}, "SYNCSERVER", RemoteWinsSyncStrategy(), list, stats));
    EXPECT_EQ(list.size(), 2u);
    // Cleared so that a dirty record found after the second call can come only from that call.
    store.clearDirtyRecords();
    auto status = store.getSyncStatusSet();

    ASSERT_TRUE(DataSyncManager::applyDeltaRecordSet(store, sender, {}, "SYNCSERVER", RemoteWinsSyncStrategy(), again, stats));
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(stats.dropped, 2);
    EXPECT_TRUE(store.getDirtyRecords().empty());
    EXPECT_EQ(store.getSyncStatusSet(), status);
}

TEST(DataSyncManager, FailedApplyLeavesStoreAndListUntouched)
{
    auto local = record("c", 4, "me");
    struct Case
    {
        const char* name;
        std::vector<DataSyncRecordPtr> list;
        const char* sender;
        bool refuseConflicts;
    };
    // A good record stands first in each list. If records were applied one by one before the bad
    // one was noticed, "a" would turn up in the store. A stamp of version 0 needs a check of its
    // own, because coverage alone would let it pass.
    const Case cases[] = {
        {"null record", {record("a", 1, "s"), nullptr}, "s=1", false},
        {"record the sender does not know", {record("a", 1, "s"), record("b", 9, "s")}, "s=1", false},
        {"record without stamp", {record("a", 1, "s"), record("b", 0, "s")}, "s=1", false},
        {"refused conflict", {record("a", 1, "s"), record("c", 2, "s")}, "s=2", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        DataSyncStore store = storeWith("me=4", {local});
        auto list = c.list;
        DataSyncStatistics stats;
        // The strategies are different types, so the whole call is chosen rather than just the
        // argument.
        bool ok = c.refuseConflicts
                      ? DataSyncManager::applyDeltaRecordSet(store, DataSyncStatusSet(c.sender), {}, "SYNCSERVER",
                                                             RefuseConflictSyncStrategy(), list, stats)
                      : DataSyncManager::applyDeltaRecordSet(store, DataSyncStatusSet(c.sender), {}, "SYNCSERVER",
                                                             RemoteWinsSyncStrategy(), list, stats);
        EXPECT_FALSE(ok);
        EXPECT_EQ(list.size(), c.list.size());
        EXPECT_EQ(store.getRecords().size(), 1u);
        // Compares pointers: the store must still hold the very same object, not an equal copy.
        EXPECT_EQ(store.getRecord(idOf("c")), local);
        EXPECT_TRUE(store.getDirtyRecords().empty());
        EXPECT_EQ(store.getSyncStatusSet().toString(), "me=4");
    }
}

TEST(DataSyncManager, OneEntryPerRecordWhenADeltaRepeatsAnId)
{
    DataSyncStore store = storeWith("", {});
    std::vector<DataSyncRecordPtr> list{record("a", 1, "s"), record("a", 2, "s")};
    DataSyncStatistics stats;
    ASSERT_TRUE(DataSyncManager::applyDeltaRecordSet(store, DataSyncStatusSet("s=2"), {}, "SYNCSERVER",
                                                     RemoteWinsSyncStrategy(), list, stats));
    // The later version replaces the earlier one within the same delta, and the caller gets a
    // single entry to act on, not one for version 1 and another for 2.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->getUpdatedVersion(), 2);
}

TEST(DataSyncRecord, BaseFieldsSurviveTheByteForm)
{
    // Each field has a value of its own, so two fields swapped in reading or writing would show.
    DataSyncRecord original(idOf("x"), 42, "peer-a", 7, "peer-b", 1);
    DataSyncRecord copy;
    copy.fromRawData(original.toRawData());
    EXPECT_EQ(copy.getId(), original.getId());
    EXPECT_EQ(copy.getUpdatedVersion(), 42);
    EXPECT_EQ(copy.getUpdatedPeer(), "peer-a");
    EXPECT_EQ(copy.getCreatedVersion(), 7);
    EXPECT_EQ(copy.getCreatedPeer(), "peer-b");
    EXPECT_TRUE(copy.isDeleted());

    auto bytes = original.toRawData();
    // One byte short is enough: reading must notice the missing end instead of accepting a partial
    // record.
    auto truncated = std::make_shared<Nobrel::Data::RawData>(bytes->getRawData(), bytes->getTotalBytes() - 1);
    EXPECT_THROW(copy.fromRawData(truncated), Nobrel::Exception);
    EXPECT_THROW(copy.fromRawData(nullptr), Nobrel::Exception);
}

TEST(DataSyncStore, RevertedRecordComesBackAsLoaded)
{
    auto known = record("known", 1, "s");
    DataSyncStore store = storeWith("s=1", {known});
    std::vector<DataSyncRecordPtr> list{record("known", 2, "s"), record("new", 2, "s")};
    DataSyncStatistics stats;
    ASSERT_TRUE(DataSyncManager::applyDeltaRecordSet(store, DataSyncStatusSet("s=2"), {}, "SYNCSERVER",
                                                     RemoteWinsSyncStrategy(), list, stats));
    // Reverting takes back an applied change for one record. Passing the earlier record puts it
    // back, passing null removes a record that was not there before, and in both cases the record
    // is no longer dirty.
    store.revertRecord(idOf("known"), known);
    store.revertRecord(idOf("new"), nullptr);
    EXPECT_EQ(store.getRecord(idOf("known")), known);
    EXPECT_FALSE(store.getRecord(idOf("new")));
    EXPECT_TRUE(store.getDirtyRecords().empty());
}
