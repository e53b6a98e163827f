#pragma once

#include "net/SyncSettings.h"

#include <Poco/Timestamp.h>

#include <memory>
#include <string>

namespace Nobrel::Sync {

class FSSyncDB;
class SyncWorker;

/// Owns the sync machinery for the life of the process: the sync database, and
/// while syncing is on, the sync worker. Sets up the log, prepares the sync folder
/// and creates the client's identity when built.
///
/// GUI thread only (or the one thread of the command-line client); takes no lock
/// of its own. stop, and everything that calls it, blocks until the worker thread
/// has ended.
class FSAppRunner
{
public:
    static const char* const VERSION;
    static const char* const SYNC_PROTOCOL_VERSION;

    /// Logs the system information, prepares the sync folder named by
    /// "syncclientconfig.xml" (configFile, relative to the working directory by
    /// default), opens the database in dataFolder and creates the identity.
    /// Throws Nobrel::Exception when the sync folder cannot be prepared or the
    /// database cannot be opened.
    FSAppRunner(const std::string& programFolder, const std::string& dataFolder,
                const std::string& configFile = "syncclientconfig.xml");
    /// stop, then closes the database.
    virtual ~FSAppRunner();
    FSAppRunner(const FSAppRunner&) = delete;
    FSAppRunner& operator=(const FSAppRunner&) = delete;

    /// Replaces the worker by a new one; its thread runs only when "url" and
    /// "profile" are set. Always true.
    bool start();
    /// Shuts the worker down and releases it. Always true.
    bool stop();
    /// A worker exists and its thread runs.
    bool isRunning() const;
    /// The worker's status text; "Idle" without a worker.
    std::string getSyncStatus();
    /// Whether a cycle or a scan is still to come: local changes wait for a
    /// successful cycle, or a scan asked for another (false without a worker).
    /// Lets a caller wait for a quiet worker.
    bool isSyncPending() const;
    /// Why syncing is paused because of the sync folder itself (the worker's
    /// words); empty while it is fine or without a worker.
    std::string getFolderProblem() const;
    /// What failed in the worker's last cycle (its words); empty when it went
    /// through or without a worker.
    std::string getCycleFailure() const;
    /// What waits for a retry or for the user, in one line ("2 items not synced,
    /// 60 deletions held back"); empty when nothing does.
    std::string getWaitingSummary() const;
    /// The next user notification; false without a worker or an item.
    bool getNextNotification(std::string& title, std::string& message, std::string& extra);
    void requestSync();

    const std::string& getSyncFolder() const;
    const std::string& getDataFolder() const;
    const std::string& getClientId() const;
    /// "url" of the stored settings, empty when there are none.
    std::string getServerURL() const;
    std::shared_ptr<FSSyncDB> getDB() const;

    /// The stored server settings, credentials in plain form; empty without a
    /// database.
    SyncSettings getServerConfig() const;
    /// stop, store the settings (a new account drops the records and activity
    /// of the previous one), start. False when something could not be stored;
    /// the worker is restarted either way, unless restart is false (a command that
    /// only stores and exits).
    bool setServerConfig(const SyncSettings& config, bool restart = true);
    /// Stores the transfer rate limits (KiB per second, 0: none) in the
    /// configuration file and, with restart, restarts a running worker with
    /// them. False when a value is out of range or the file cannot be written.
    bool setTransferLimits(int uploadKiB, int downloadKiB, bool restart = true);
    /// The stored pass phrase of the client certificate's key (empty: none).
    std::string getClientKeyPassphrase() const;
    /// Gives the pass phrase to the connection's TLS set-up, which opens the key
    /// again; stored only when store is set. False when the TLS files present
    /// cannot be used with it (or it could not be stored).
    bool useClientKeyPassphrase(const std::string& passphrase, bool store);
    /// Moves to a new sync folder: prepares it, copies the prepared old folder's
    /// content into it (the old folder stays, no longer marked), records it in
    /// the configuration file and restarts. A new folder inside the current one,
    /// or the other way round, and a non-empty new folder when content must move,
    /// are refused. When the old folder is missing or not the prepared one, the
    /// new folder is taken as it is and its files are matched with the server's
    /// afresh; choosing the current folder again does the same for it. False
    /// (getLocationError says why) leaves the old folder in use. Restarts the
    /// worker either way, unless restart is false.
    bool changeSyncLocation(const std::string& newFolder, bool restart = true);
    /// Why the last changeSyncLocation failed, in words for the user.
    const std::string& getLocationError() const;
    /// Deletes the local records and activity (all: every setting too) and the
    /// download cache. Only while stopped; otherwise nothing is done.
    void clearSyncData(bool all);

    /// Restarts the worker when it found that a path kept local came back (a
    /// pattern removed, a folder checked again), so the start matches the
    /// records afresh; true when it did. Called by the loops that poll the
    /// status; at most once in 10 s, so a database that cannot be cleared does
    /// not restart it over and over.
    bool restartIfExclusionsShrank();

    /// Generates and stores a missing friendly name and client identifier, then
    /// reads the client identifier.
    void initClientIdentity();
    /// The friendly name made from a node name: its ASCII letters and digits; a
    /// constellation name with random digits when none are left.
    static std::string friendlyNameFromNodeName(const std::string& nodeName);

private:
    void logSystemInformation();
    /// Before a start: takes up what the user keeps local now. When a path kept
    /// local comes back, the records say nothing of it (the server's changes of
    /// it were passed over), so all are matched with the server's afresh.
    void matchExclusions();

    std::shared_ptr<FSSyncDB> _db;
    std::shared_ptr<SyncWorker> _worker;
    std::string _dataFolder;
    std::string _syncFolder;
    std::string _programFolder;
    std::string _clientId;
    std::string _configFile;
    std::string _locationError;
    Poco::Timestamp _exclusionRestart{0};
};

} // namespace Nobrel::Sync
