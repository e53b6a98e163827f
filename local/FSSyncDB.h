#pragma once

#include "local/FSActivity.h"
#include "local/FSSyncRecord.h"
#include "local/HeldDeletion.h"
#include "local/SyncProblem.h"
#include "support/SqliteDB.h"

#include <Poco/UUID.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Nobrel::DataSync { class DataSyncStore; }

namespace Nobrel::Sync {

/// The client's persistent local state in one SQLite file: the sync records
/// (OBJECT), the activity log (ACTIVITY), settings and the stored status set
/// (CONFIG) and the schema version (VERSION).
///
/// Safe for concurrent use: every operation holds the holder's recursive lock from
/// start to end, so operations are strictly serialised. Database errors never leave
/// an operation: they are logged at level error on logger "Sync" and the operation
/// returns its failure value (false, -1 or an empty result), also when no
/// connection is open. The one exception that does leave is the internal error of
/// the assertion "num > 0", thrown when an insert or update changes no row.
class FSSyncDB : public Misc::SqliteDB
{
public:
    /// Schema version this client writes and accepts; there is no migration.
    static constexpr int SCHEMA_VERSION = 1;
    /// The activity log is trimmed when it grows past this many rows...
    static constexpr std::int64_t ACTIVITY_TRIM_ABOVE = 2000;
    /// ...to the rows from the date of this oldest row (counted from 0) on.
    static constexpr std::int64_t ACTIVITY_KEEP_FROM = 1000;

    FSSyncDB();
    ~FSSyncDB() override;

    // Schema and counts

    /// Replaces the VERSION row.
    bool setVersion(int version, const std::string& status, const std::string& notes);
    /// VERSIONID of the VERSION row (0 when null) with its STATUS and NOTES; -1 when
    /// there is no row or on error.
    int getVersion(std::string& status, std::string& notes);
    /// Recomputes the live files' total size and count. Errors leave them as they were.
    void updateCounts();
    /// Live records (files and folders); -1 on error.
    std::int64_t countLiveRecords();
    /// Live files as of the last updateCounts; read without the lock.
    std::int64_t getNumFiles() const;
    std::int64_t getTotalSize() const;

    // Settings

    bool configExists(const std::string& key, const std::string& name);
    bool setConfig(const std::string& key, const std::string& name, const std::string& value);
    /// The stored value, or def when there is none or on error.
    std::string getConfig(const std::string& key, const std::string& name, const std::string& def);
    /// The local store's status set text under "FSSYNC"/"STATUSSET".
    bool setStatusSet(const std::string& text);
    /// Empty when none is stored. Always true.
    bool getStatusSet(std::string& text);
    /// Deletes the activity, every record and the held deletions, then all
    /// settings (all) or only the status set; without all, the client gets a new
    /// identifier (see clearDataStore). A failing statement is logged and the next one still runs.
    /// False when no connection is open.
    bool resetDatabase(bool all);

    // Records

    bool recordExists(const Poco::UUID& id);
    /// Writes a new OBJECT row from the record. False (logged) on a database error;
    /// throws the "num > 0" assertion when no row was inserted.
    bool insertObject(FSSyncRecord& record);
    /// Rewrites the record's OBJECT row. False (logged) on a database error; throws
    /// the "num > 0" assertion when no row changed.
    bool updateObject(FSSyncRecord& record);
    /// The same rewrite for a deleted record (the row stays, ISDELETED 1); a row
    /// count of 0 is not checked.
    bool markObjectDeleted(FSSyncRecord& record);
    /// The record stored for a relative path ("\" or "/" form), deleted ones
    /// included; empty when there is none.
    FSSyncRecordPtr getRecordByPath(const std::string& path);
    /// Appends the live records of the folder path and of everything beneath it.
    /// The path compares exactly: letter case counts and no character is a
    /// wildcard. False on error; records read before the error stay appended.
    bool findSubtree(const std::string& path, std::vector<FSSyncRecordPtr>& records);
    /// The full paths ("/" form, no leading "/") of the live folders at most
    /// depth levels below the root (1: the top ones), sorted.
    bool liveFolders(int depth, std::vector<std::string>& paths);
    /// Initialises store ("FSDATASTORE", the stored status set, clientId) and inserts
    /// every stored record, tombstones included; nothing becomes dirty.
    bool loadDataStore(const std::string& clientId, DataSync::DataSyncStore& store);
    /// Writes the store's dirty records and its status set in one transaction and
    /// clears the dirty set; count is the number of records written. A record whose
    /// write fails is logged and skipped. False when the transaction fails, with
    /// nothing of it stored. The "num > 0" assertion leaves after a rollback.
    bool saveDataStore(DataSync::DataSyncStore& store, int& count);
    /// Deletes every record, the held deletions and the stored status set, and
    /// gives the client a new identifier ("config"/"hostname"), all together.
    /// store is not touched. A store that starts again from nothing must never
    /// stamp a version the server already holds from this client (the server
    /// would take the change for one it has); a new peer stamps from 1 in a
    /// range of its own, while the old one's records still reach it.
    bool clearDataStore(DataSync::DataSyncStore& store);

    // Held deletions (the HELD table)

    /// Adds rows for deletions not held yet; a row already held keeps its decision.
    bool holdDeletions(const std::vector<HeldDeletion>& deletions);
    /// Every held deletion, by path.
    bool getHeldDeletions(std::vector<HeldDeletion>& deletions);
    /// Held deletions in one direction (-1 for both); -1 on error.
    std::int64_t countHeldDeletions(int direction = -1);
    /// The user's answer for every held deletion (in one direction, or -1 for both).
    bool decideHeldDeletions(int decision, int direction = -1);
    /// Forgets the rows of these ids (done, or no longer relevant).
    bool releaseHeldDeletions(const std::vector<Poco::UUID>& ids);

    // Items set aside (the PROBLEMS table)

    /// Records that an item was set aside once more: a new row (attempts 1,
    /// isNew) or the next attempt of a known one, with its reason and retry time.
    bool recordProblem(const SyncProblem& problem, bool& isNew);
    /// Every item set aside, by path; one kind, or -1 for all.
    bool getProblems(std::vector<SyncProblem>& problems, int kind = -1);
    /// Items set aside; -1 on error.
    std::int64_t countProblems();
    /// Sets an item's next try and the stamp it concerns.
    bool deferProblem(const Poco::UUID& id, int kind, std::int64_t nextRetry, const std::string& previousStamp);
    /// Forgets an item that went through (or no longer exists).
    bool clearProblem(const Poco::UUID& id, int kind);
    /// Brings the Name rows up to what a scan found: rows it did not find are
    /// forgotten when the scan saw everything (complete); added gets the rows
    /// that are new.
    bool replaceNameProblems(const std::vector<SyncProblem>& current, bool complete,
                             std::vector<SyncProblem>& added);

    // Activity log

    /// Stores the entry, sets its itemId and trims the log. True when one row was
    /// inserted; false when the ACTIVITY table is missing or on error.
    bool addActivity(FSActivity& entry);
    /// Adds many entries in one transaction and trims the list once: a cycle
    /// of thousands of files would otherwise trim (sort the list) per file.
    /// False when any could not be added; then none is.
    bool addActivities(std::vector<FSActivity>& entries);
    /// Appends the newest entries, newest first, at most 500.
    bool getActivities(std::vector<FSActivityPtr>& entries);
    /// Empties the log. True whenever a connection is open, also after a logged error.
    bool clearActivity();

protected:
    /// Creates what is missing of the four tables and the VERSION row, then accepts
    /// the file only when it holds schema version 1.
    bool createTables() override;

private:
    bool writeObject(FSSyncRecord& record, bool insert, const char* errorPrefix, bool checkChanged);
    /// A new "config"/"hostname" when one is set (none yet: the runner makes it).
    bool renewClientId();

    std::atomic<std::int64_t> _totalSize{0};
    std::atomic<std::int64_t> _numFiles{0};
};

} // namespace Nobrel::Sync
