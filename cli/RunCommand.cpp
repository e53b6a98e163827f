#include "cli/RunCommand.h"

#include "app/AppStartup.h"
#include "app/FSAppRunner.h"
#include "app/ServerSettings.h"
#include "cli/CliApp.h"
#include "local/FSSyncDB.h"
#include "local/FSSyncRecord.h"
#include "net/RequestDeadline.h"
#include "platform/TerminationSignal.h"
#include "support/Timing.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Timestamp.h>

#include <iostream>

namespace Nobrel::Cli {

namespace {

const char* const kIdle = "Idle";
const char* const kScanning = "Checking for Changes...";
const char* const kLoginFailed = "Failed to Login!";

std::string now()
{
    return Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%H:%M:%S");
}

/// Decides when "--once" is done from what the worker shows: a scan of the
/// folder (which starts only after the server's changes were applied), then the
/// worker idle with nothing pending. The worker sets its pending flag before it
/// shows "Idle" after a scan that found changes, so reading the status first and
/// the flag second never sees a finished scan as a quiet worker.
class OnceTracker
{
public:
    bool done(const std::string& status, bool pending)
    {
        if (status == kScanning)
            _sawScan = true;
        return _sawScan && status == kIdle && !pending;
    }

private:
    bool _sawScan = false;
};

/// A stop lets a request in flight this long to end by itself.
const Poco::Timestamp::TimeDiff kStopGrace = 2 * Poco::Timestamp::resolution();

/// What "--once" ends with after a complete pass: 1 when its last cycle failed
/// (said what), 3 when items are set aside (listed), else 0.
int onceOutcome(Sync::FSAppRunner& runner)
{
    const std::string failure = runner.getCycleFailure();
    if (!failure.empty())
    {
        CliApp::error("the last sync cycle failed: " + failure);
        return CliApp::ExitFailure;
    }
    std::vector<Sync::SyncProblem> problems;
    if (std::shared_ptr<Sync::FSSyncDB> db = runner.getDB())
        db->getProblems(problems);
    std::cout << "Sync complete." << std::endl;
    if (problems.empty())
        return CliApp::ExitOk;
    std::cout << problems.size() << (problems.size() == 1 ? " item is" : " items are")
              << " set aside (not synced):" << std::endl;
    for (const Sync::SyncProblem& problem : problems)
        std::cout << "  " << Sync::toForwardSlashes(problem.fullPath) << ": " << problem.reason << std::endl;
    CliApp::error(std::to_string(problems.size()) + (problems.size() == 1 ? " item is" : " items are") +
                  " not synced (see nobrelsync-cli status --problems)");
    return CliApp::ExitItemsSetAside;
}

} // namespace

int RunCommand::execute(const std::string& configDir, const std::vector<std::string>& args)
{
    bool once = false;
    int timeoutSec = 600;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        if (args[i] == "--once")
            once = true;
        else if (args[i] == "--timeout" && i + 1 < args.size())
        {
            try
            {
                timeoutSec = std::stoi(args[++i]);
            }
            catch (const std::exception&)
            {
                timeoutSec = 0;
            }
            if (timeoutSec <= 0)
            {
                CliApp::error("--timeout needs a positive number of seconds");
                return CliApp::ExitUsage;
            }
        }
        else
        {
            CliApp::error("unknown argument " + args[i] + " (see run --help)");
            return CliApp::ExitUsage;
        }
    }

    const Poco::Timestamp started;
    if (once)
    {
        // One pass should not wait up to half a minute between its cycles.
        Timing timing = Timing::current();
        timing.pendingIntervalModulo = 1;
        Timing::set(timing);
        // No request may hold the pass past its time (the login at start
        // included): the worker must be free to stop when it is up.
        RequestDeadline::limitAll(started + static_cast<Poco::Timestamp::TimeDiff>(timeoutSec) *
                                                Poco::Timestamp::resolution());
    }

    Sync::AppStartup startup;
    Sync::AppStartup::Options options;
    options.configFolder = configDir;
    if (!startup.init(options))
    {
        CliApp::error(startup.errorText());
        return CliApp::ExitFailure;
    }
    Sync::FSAppRunner& runner = *startup.runner();
    if (!startup.tlsWarning().empty())
        CliApp::error(startup.tlsWarning());
    if (!startup.startIfConfigured())
    {
        // Settings whose credentials wait in a locked keyring are not missing:
        // configuring again would only put a second copy in the key file.
        if (Sync::ServerSettings(runner.getDB()).credentialsInUnusableKeyring())
            CliApp::error("the stored credentials are in the desktop keyring, which is locked or not answering; "
                          "unlock it (log in to the desktop session) and run again");
        else
            CliApp::error("no server settings stored; run 'nobrelsync-cli configure' first");
        return CliApp::ExitFailure;
    }
    std::cout << "Syncing " << runner.getSyncFolder() << " with " << runner.getServerURL() << "."
              << (once ? "" : " Press Ctrl-C to stop.") << std::endl;

    const int pollMs = once ? 20 : 250;
    OnceTracker tracker;
    std::string shownStatus;
    int exitCode = CliApp::ExitOk;
    for (;;)
    {
        if (Platform::TerminationSignal::wait(pollMs))
        {
            std::cout << "Stopping..." << std::endl;
            RequestDeadline::limitAll(Poco::Timestamp() + kStopGrace);
            exitCode = once ? CliApp::ExitFailure : CliApp::ExitOk;
            break;
        }
        if (runner.restartIfExclusionsShrank())
            std::cout << now() << " Paths kept local came back: matching the folder with the server afresh"
                      << std::endl;
        const std::string status = runner.getSyncStatus();
        const bool pending = runner.isSyncPending();
        if (status != shownStatus)
        {
            std::cout << now() << " " << status << std::endl;
            shownStatus = status;
        }
        bool loginFailed = false;
        std::string title, message, extra;
        while (runner.getNextNotification(title, message, extra))
        {
            std::cout << now() << " " << title << ": " << message << std::endl;
            loginFailed = loginFailed || message == kLoginFailed;
        }
        if (!once)
            continue;
        const std::string folderProblem = runner.getFolderProblem();
        if (!folderProblem.empty())
        {
            CliApp::error(folderProblem);
            exitCode = CliApp::ExitFailure;
            break;
        }
        if (loginFailed)
        {
            CliApp::error("the server refused the login; run configure again");
            exitCode = CliApp::ExitFailure;
            break;
        }
        if (tracker.done(status, pending))
        {
            exitCode = onceOutcome(runner);
            break;
        }
        if (started.elapsed() > static_cast<Poco::Timestamp::TimeDiff>(timeoutSec) * Poco::Timestamp::resolution())
        {
            CliApp::error("no complete sync within " + std::to_string(timeoutSec) + " s (last status: " + status + ")");
            const std::string failure = runner.getCycleFailure();
            if (!failure.empty())
                CliApp::error("the last sync cycle failed: " + failure);
            exitCode = CliApp::ExitFailure;
            break;
        }
    }
    startup.exit();
    return exitCode;
}

} // namespace Nobrel::Cli
