#pragma once

#include <memory>
#include <string>

namespace Nobrel::Platform { class SingleInstanceLock; }

namespace Nobrel::Sync {

class FSAppRunner;

/// The start-up and exit of the client that do not depend on a GUI toolkit,
/// shared by the tray application and the command-line client: working folder,
/// "syncclientconfig.xml", the single-instance lock, TLS set-up, data folder and
/// runner. Failures come back as texts that the caller shows in its own way.
/// One thread only.
class AppStartup
{
public:
    /// Why init failed; the tray application shows a message box for the first two.
    enum class Failure
    {
        None,
        AlreadyRunning, ///< caption "Error", warning icon
        DataFolder,     ///< caption "Warning", error icon
        Runner          ///< the runner could not be built; no message box of its own
    };

    struct Options
    {
        /// Folder of "syncclientconfig.xml" and the TLS files, made the working
        /// folder (created when missing). Empty: the executable's folder, or the
        /// user's configuration folder (DataLocations::configFolder).
        std::string configFolder;
        /// False skips the single-instance lock whatever the file says (commands
        /// that only read).
        bool useInstanceLock = true;
        /// False stops after the data folder is made: no TLS set-up and no runner.
        bool createRunner = true;
    };

    static const char* const LOCK_NAME;
    static const char* const ALREADY_RUNNING_TEXT;
    static const char* const DATA_FOLDER_TEXT;

    AppStartup();
    /// exit.
    virtual ~AppStartup();
    AppStartup(const AppStartup&) = delete;
    AppStartup& operator=(const AppStartup&) = delete;

    /// Everything up to a built runner. False with failure() and errorText() set;
    /// nothing is left held then.
    bool init(const Options& options);
    /// Starts the runner when the stored settings have "url", "profile" and
    /// "sha1password"; false when they are incomplete (the settings are needed).
    bool startIfConfigured();
    /// True once, on the very first start (CONFIG "APP"/"STARTUPDONE" "0"), and
    /// marks the first start done: the caller then switches start at log-on on.
    bool takeFirstStart();
    /// Stops and destroys the runner, then releases the single-instance lock.
    void exit();
    /// Gives the connector the pass phrase of the client key (passphrase, or
    /// the stored one when null) and sets up TLS again (init does, once the
    /// settings can be read). False, with tlsWarning() set, when "clientcert.pem"
    /// or "clientca.pem" could not be used as they are (an encrypted key with a
    /// wrong or missing pass phrase).
    bool applyTlsSettings(const std::string* passphrase = nullptr);
    /// Why the TLS files are not in use as they stand, for the user; empty
    /// when they are (or there are none).
    const std::string& tlsWarning() const { return _tlsWarning; }

    Failure failure() const { return _failure; }
    const std::string& errorText() const { return _errorText; }
    FSAppRunner* runner() const { return _runner.get(); }
    const std::string& programFolder() const { return _programFolder; }
    const std::string& configFolder() const { return _configFolder; }
    const std::string& configFile() const { return _configFile; }
    const std::string& dataFolder() const { return _dataFolder; }

    /// Whether another process holds the single-instance lock (for status).
    static bool isInstanceRunning(const std::string& dataFolder);

private:
    bool fail(Failure failure, const std::string& text);

    std::unique_ptr<Platform::SingleInstanceLock> _lock;
    std::unique_ptr<FSAppRunner> _runner;
    std::string _programFolder;
    std::string _configFolder;
    std::string _configFile;
    std::string _dataFolder;
    Failure _failure = Failure::None;
    std::string _errorText;
    std::string _tlsWarning;
};

} // namespace Nobrel::Sync
