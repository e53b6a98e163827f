/*
 * Reads the command line of the client without a GUI and carries out one command. run() takes out
 * the configuration folder, checks the command's name against the usage table, answers requests
 * for help and then hands the remaining arguments to a command class or to a method here. status
 * and activity start without lock and runner, so they work beside a running client, while location
 * and reset take the lock and act through the runner. Results go to standard output and errors to
 * standard error, and the returned value is the exit code.
 */
#include "cli/CliApp.h"

#include "app/AppStartup.h"
#include "app/ClientConfigFile.h"
#include "app/DataLocations.h"
#include "app/FSAppRunner.h"
#include "app/ServerSettings.h"
#include "cli/ConfigureCommand.h"
#include "cli/DeletionsCommand.h"
#include "cli/FoldersCommand.h"
#include "cli/LimitsCommand.h"
#include "cli/RunCommand.h"
#include "local/FSActivity.h"
#include "local/FSSyncDB.h"
#include "local/IgnoreRules.h"
#include "local/SyncExclusions.h"
#include "local/SyncFolderMark.h"
#include "support/Util.h"
#include "support/VariantRow.h"
#include "platform/PathText.h"
#include "platform/Platform.h"

#include <filesystem>
#include <iostream>
#include <map>

namespace Nobrel::Cli {

namespace {

// The help texts, and also the list of valid commands: run() refuses a name that has no entry
// here. A new command needs an entry and its own branch in run(), because a name that is listed
// but has no branch falls through to reset() and deletes the local sync data.
const std::map<std::string, std::string>& commandUsages()
{
    static const std::map<std::string, std::string> usages = {
        {"configure",
         "Usage: nobrelsync-cli [--config-dir DIR] configure --url URL --profile ACCOUNT\n"
         "                      [--password-env VAR] [--remote-answer-env VAR] [--friendly-name NAME]\n"
         "                      [--key-passphrase-file FILE]\n"
         "\n"
         "Checks the settings against the server (login, a desktop server, the sync app\n"
         "installed) and stores them only when the check passes.\n"
         "  --url URL              server address, starting with http:// or https://\n"
         "  --profile ACCOUNT      account on the server\n"
         "  --password-env VAR     read the password from environment variable VAR;\n"
         "                         otherwise it is read from standard input (one line),\n"
         "                         or prompted for without echo on a terminal.\n"
         "                         It is never taken from the command line.\n"
         "  --remote-answer-env VAR  answer to the account's secret question, from VAR\n"
         "  --friendly-name NAME   name of this computer shown to other clients\n"
         "  --key-passphrase-file FILE  pass phrase of the client certificate's key\n"
         "                         (clientcert.pem), the first line of FILE; \"-\" reads\n"
         "                         it from standard input (after the password). Stored\n"
         "                         protected like the password; empty clears it.\n"},
        {"run",
         "Usage: nobrelsync-cli [--config-dir DIR] run [--once [--timeout SECONDS]]\n"
         "\n"
         "Syncs the sync folder with the server until Ctrl-C or SIGTERM, printing status\n"
         "changes and notifications.\n"
         "  --once             stop after one cycle that follows a scan of the folder and\n"
         "                     leaves nothing to send; exit code 0 when that happened\n"
         "  --timeout SECONDS  with --once: give up (exit code 1) after this long\n"
         "                     (default 600); no request to the server runs past it\n"
         "\n"
         "Exit codes of --once: 0 synced; 1 the last cycle failed (a step, a download)\n"
         "or no complete sync in time, with what failed; 2 wrong usage; 3 synced, but\n"
         "items are set aside (not synced; listed, see also status --problems).\n"},
        {"status",
         "Usage: nobrelsync-cli [--config-dir DIR] status [--problems]\n"
         "\n"
         "Shows the stored server settings, the folders, the number of synced files,\n"
         "what waits (items set aside, deletions held back) and whether a client is\n"
         "running.\n"
         "  --problems   also list each item that is not synced, why, and what to do\n"},
        {"activity",
         "Usage: nobrelsync-cli [--config-dir DIR] activity\n"
         "\n"
         "Lists the recent sync activity, newest first (at most 500 entries).\n"},
        {"location",
         "Usage: nobrelsync-cli [--config-dir DIR] location PATH\n"
         "\n"
         "Moves the sync folder to PATH: prepares it, copies the current folder's content\n"
         "into PATH (which must be empty or new, and neither inside the current folder nor\n"
         "around it) and records PATH. The old folder is kept as it was, no longer synced.\n"
         "When the current folder is missing or not the prepared one (a disk not mounted),\n"
         "PATH is taken as it is, and its files are matched with the server's afresh:\n"
         "nothing is deleted anywhere. PATH may be the current folder, to take it again.\n"
         "Exit code 1 when the folder could not be changed; the old one stays in use.\n"},
        {"deletions",
         "Usage: nobrelsync-cli [--config-dir DIR] deletions [--confirm | --restore]\n"
         "\n"
         "Lists the deletions held back because they took many files at once: files\n"
         "deleted on this computer (still on the server), or deleted on another\n"
         "computer (still here). A running client carries out the answer at its next\n"
         "pass; otherwise the next 'run' does.\n"
         "  --confirm   let them go on: deleted on the server too, or here too (into\n"
         "              the desktop trash)\n"
         "  --restore   keep the files everywhere: downloaded again from the server, or\n"
         "              sent back to it\n"},
        {"limits",
         "Usage: nobrelsync-cli [--config-dir DIR] limits [--upload KIB] [--download KIB]\n"
         "\n"
         "Shows the transfer rate limits, or sets them. They are kept in\n"
         "syncclientconfig.xml; a running client uses them from its next start (in the\n"
         "tray program: switch Sync Enabled off and on).\n"
         "  --upload KIB    largest upload rate, in KiB per second; 0: no limit\n"
         "  --download KIB  largest download rate, in KiB per second; 0: no limit\n"},
        {"folders",
         "Usage: nobrelsync-cli [--config-dir DIR] folders [--uncheck FOLDER]... [--check FOLDER]...\n"
         "\n"
         "Lists the folders to choose from (the top folders synced so far and every\n"
         "unchecked one): [x] synced to this computer, [ ] unchecked. An unchecked folder\n"
         "is not downloaded here, and its absence here is no deletion: a copy already on\n"
         "this computer stays as it is, no longer synced, and may be deleted here to make\n"
         "room. A folder checked again is matched with the server afresh at the next\n"
         "start (a running client does that itself). FOLDER is a path below the sync\n"
         "folder, with \"/\" between names.\n"
         "Paths matching the patterns of the file .nobrelignore in the sync folder\n"
         "(gitignore-style, one per line: build/, *.o, node_modules/) stay local too:\n"
         "never sent, never deleted on the server, never downloaded over.\n"
         "  --uncheck FOLDER  keep FOLDER off this computer\n"
         "  --check FOLDER    sync FOLDER to this computer again\n"},
        {"reset",
         "Usage: nobrelsync-cli [--config-dir DIR] reset [--keep-settings]\n"
         "\n"
         "Deletes the local sync records, the activity list and the download cache, and\n"
         "all settings (server, identity) unless --keep-settings is given. The files of\n"
         "the sync folder are not touched.\n"},
    };
    return usages;
}

/// The general usage, with this user's folders as this system names them.
std::string generalUsage()
{
    // Names this user's default folders, not those of a configuration file, so help can be shown
    // without any start-up.
    auto& platform = Platform::Platform::instance();
    return "Usage: nobrelsync-cli [--config-dir DIR] COMMAND [OPTIONS]\n"
           "\n"
           "The NobrelSync client without a GUI.\n"
           "\n"
           "Commands:\n"
           "  configure   check and store the server settings\n"
           "  run         sync until stopped (or --once)\n"
           "  status      show settings, folders and state\n"
           "  activity    list the recent sync activity\n"
           "  location    move the sync folder\n"
           "  deletions   list, confirm or undo deletions held back\n"
           "  limits      show or set the transfer rate limits\n"
           "  folders     choose the folders synced to this computer\n"
           "  reset       delete the local sync data\n"
           "\n"
           "Global options:\n"
           "  --config-dir DIR  folder of syncclientconfig.xml (and the TLS files\n"
           "                    clientcert.pem, clientca.pem); default: the program's folder,\n"
           "                    or the settings folder below when it holds that file or\n"
           "                    the program's folder cannot be written\n"
           "  --help            this text; COMMAND --help shows a command's options\n"
           "\n"
           "Exit codes: 0 success, 1 failure, 2 wrong usage, 3 (run --once) synced but\n"
           "items set aside.\n"
           "\n"
           "Folders of this user (syncclientconfig.xml may name other data and sync\n"
           "folders):\n"
           "  settings     " + platform.userConfigPath() + "\n"
           "  data         " + Sync::DataLocations::defaultDataFolder() + " (database, log)\n"
           "  sync folder  " + Sync::DataLocations::defaultSyncFolder() + "\n"
           "\n"
           "NOBRELSYNC_TIMING overrides timing constants (a test hook).\n";
}

// Reads the configuration file directly, since status has no runner to ask for the folder. When
// the file cannot be read or lacks the field, value stays empty and is resolved together with the
// default sync folder.
std::string configuredSyncFolder(const std::string& configFile)
{
    Data::VariantRow row;
    std::string value;
    if (row.read(configFile) && row.hasField(Sync::ClientConfigFile::KEY_SYNC_FOLDER))
        value = row[Sync::ClientConfigFile::KEY_SYNC_FOLDER].getString();
    return Sync::DataLocations::resolve(value, Sync::DataLocations::defaultSyncFolder());
}

/// Whether the sync folder is the prepared one, in words.
std::string folderState(const std::shared_ptr<Sync::FSSyncDB>& db, const std::string& folder)
{
    // Without a database there is no stored id to compare the folder's mark with, so the folder is
    // not examined at all.
    if (!db)
        return "not prepared yet";
    const Sync::SyncFolderMark::State state = Sync::SyncFolderMark::check(folder, *db);
    if (state == Sync::SyncFolderMark::State::Ready)
        return "prepared";
    return Sync::SyncFolderMark::statusText(state) + ". " + Sync::SyncFolderMark::problemText(state, folder);
}

// Looks at every argument after the command, in any position, even where an option's value would
// stand. "location /new --help" therefore shows the help and moves nothing.
bool wantsHelp(const std::vector<std::string>& args)
{
    for (const std::string& arg : args)
    {
        if (arg == "--help" || arg == "-h")
            return true;
    }
    return false;
}

/// An AppStartup for the commands that change the local state: the lock is
/// taken and a runner built, but the worker is not started.
bool startForChange(Sync::AppStartup& startup, const std::string& configDir)
{
    // The options for lock and runner keep their defaults here, where startWithoutRunner turns
    // both off. location and reset use the runner without a further check once this returned true.
    Sync::AppStartup::Options options;
    options.configFolder = configDir;
    if (startup.init(options))
        return true;
    CliApp::error(startup.errorText());
    return false;
}

} // namespace

// Gives null both when the file is missing and when it cannot be opened, so callers must cope
// without a database.
std::shared_ptr<Sync::FSSyncDB> CliApp::openExistingDB(const Sync::AppStartup& startup)
{
    std::string path;
    Util::addEndingSeparator(startup.dataFolder(), path);
    path += "syncclient.db";
    std::error_code ec;
    // openDB is reached only for a file that exists, so asking for the status on a new computer
    // does not leave a database behind.
    if (!std::filesystem::exists(Platform::pathOf(path), ec))
        return nullptr;
    auto db = std::make_shared<Sync::FSSyncDB>();
    if (!db->openDB(path, ""))
        return nullptr;
    return db;
}

bool CliApp::startWithoutRunner(Sync::AppStartup& startup, const std::string& configDir)
{
    Sync::AppStartup::Options options;
    options.configFolder = configDir;
    // A running client holds the lock of the data folder. Commands that only read do without it,
    // or they would fail just when their answer is of interest.
    options.useInstanceLock = false;
    options.createRunner = false;
    if (startup.init(options))
        return true;
    error(startup.errorText());
    return false;
}

// Goes to standard error, so that output sent to a file or a pipe holds results alone.
void CliApp::error(const std::string& text)
{
    std::cerr << "nobrelsync-cli: " << text << std::endl;
}

std::string CliApp::usage(const std::string& command)
{
    auto it = commandUsages().find(command);
    // A name without an entry, the empty one included, gets the general text.
    return it == commandUsages().end() ? generalUsage() : it->second;
}

int CliApp::run(const std::vector<std::string>& args)
{
    std::string command;
    std::vector<std::string> rest;
    // Sorts the arguments in one pass: the configuration folder is taken out wherever it stands,
    // the first other word is the command, and everything after that is kept for it. "status
    // --config-dir /tmp/c --problems" gives the command "status", the folder "/tmp/c" and
    // "--problems" as the only remaining argument.
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        if (arg == "--config-dir")
        {
            // The folder must follow as an argument of its own. Without this check a trailing
            // --config-dir would read past the end of args.
            if (i + 1 >= args.size() || args[i + 1].empty())
            {
                error("--config-dir needs a folder");
                return ExitUsage;
            }
            // The step of i passes over the folder, which would otherwise be taken for the
            // command. In the form with "=" below, 13 is the length of "--config-dir=", so the
            // rest of the argument is the folder. When the option is given more than once, the
            // last one counts.
            _configDir = args[++i];
        }
        else if (arg.rfind("--config-dir=", 0) == 0)
            _configDir = arg.substr(13);
        else if (command.empty() && (arg == "--help" || arg == "-h"))
        {
            // Only a request for help before the command ends here. One after it is collected in
            // rest and answered with that command's own text.
            std::cout << generalUsage();
            return ExitOk;
        }
        else if (command.empty() && !arg.empty() && arg[0] != '-')
            command = arg;
        else if (command.empty())
        {
            // An option that is not global has to follow the command, since before it there is no
            // command to interpret it. An empty argument in this place is refused too.
            error("unknown option " + arg + " (see --help)");
            return ExitUsage;
        }
        else
            rest.push_back(arg);
    }
    if (command.empty())
    {
        // The same text as for --help, but as an error: on standard error and with the exit code
        // for wrong usage, so a script notices that the command is missing.
        std::cerr << generalUsage();
        return ExitUsage;
    }
    if (commandUsages().count(command) == 0)
    {
        error("unknown command " + command + " (see --help)");
        return ExitUsage;
    }
    // Help is answered before the command starts, so it needs no configuration, database or lock,
    // and other arguments are not checked.
    if (wantsHelp(rest))
    {
        std::cout << usage(command);
        return ExitOk;
    }

    if (command == "configure")
        return ConfigureCommand::execute(_configDir, rest);
    if (command == "run")
        return RunCommand::execute(_configDir, rest);
    if (command == "status" || command == "activity")
    {
        // Only status with exactly this one argument sets problems. "activity --problems" and
        // "status --problems x" leave it false while rest is not empty, and so end in the usage
        // error below.
        const bool problems = command == "status" && rest.size() == 1 && rest.front() == "--problems";
        if (!rest.empty() && !problems)
        {
            error(command + " takes no arguments: " + rest.front());
            return ExitUsage;
        }
        return command == "status" ? status(problems) : activity(rest);
    }
    if (command == "location")
        return location(rest);
    if (command == "deletions")
        return DeletionsCommand::execute(_configDir, rest);
    if (command == "limits")
        return LimitsCommand::execute(_configDir, rest);
    if (command == "folders")
        return FoldersCommand::execute(_configDir, rest);
    // Reached for "reset" alone, as long as each other name in the usage table has its branch
    // above.
    return reset(rest);
}

int CliApp::status(bool listProblems)
{
    Sync::AppStartup startup;
    if (!startWithoutRunner(startup, _configDir))
        return ExitFailure;
    // May be null before the first configuration. The settings then read as empty, configured
    // becomes false, and the parts that need records are left out further down.
    std::shared_ptr<Sync::FSSyncDB> db = openExistingDB(startup);
    const SyncSettings settings = Sync::ServerSettings(db).getServerConfig();
    // Configured as the tray program sees it: it starts syncing on these alone.
    const bool configured =
        !settings.url.empty() && !settings.profile.empty() && !settings.sha1Password.value_or(std::string()).empty();

    // Tells a locked keyring from missing settings. With URL and account stored but the digest in
    // a locked keyring, the digest reads as empty and configured is false; without this hint the
    // user would be told to configure again for no reason.
    const bool lockedAway = !configured && Sync::ServerSettings(db).credentialsInUnusableKeyring();
    std::cout << "Configured:    " << (configured ? "yes" : "no")
              << (lockedAway ? " (the credentials are in the desktop keyring, which is locked or not answering)" : "")
              << "\n"
              << "Server URL:    " << settings.url << "\n"
              << "Account:       " << settings.profile << "\n"
              << "Friendly name: " << settings.friendlyName << "\n"
              << "Client ID:     " << settings.clientId << "\n"
              << "Sync folder:   " << configuredSyncFolder(startup.configFile()) << "\n"
              << "Folder state:  " << folderState(db, configuredSyncFolder(startup.configFile())) << "\n"
              << "Data folder:   " << startup.dataFolder() << "\n"
              << "Config file:   " << startup.configFile() << "\n";
    int uploadKiB = 0;
    int downloadKiB = 0;
    // The limits come from the configuration file, not from the database, so they are shown even
    // without one. The line is left out when neither is set; when one is, both are shown, with 0
    // put into words by LimitsCommand.
    Sync::ClientConfigFile(startup.configFile()).transferLimits(uploadKiB, downloadKiB);
    if (uploadKiB > 0 || downloadKiB > 0)
    {
        std::cout << "Limits:        upload " << LimitsCommand::describe(uploadKiB) << ", download "
                  << LimitsCommand::describe(downloadKiB) << "\n";
    }
    if (db)
    {
        // Comes before the two getters below, so that the number and the size printed are those of
        // the records as they are now.
        db->updateCounts();
        std::cout << "Synced files:  " << db->getNumFiles() << " ("
                  << Util::readableFileSize(db->getTotalSize(), 2) << ")\n";
        Sync::IgnoreRules kept;
        // A rules file that cannot be read is reported as such. Printing nothing would look as if
        // no pattern kept anything local.
        if (Sync::IgnoreRules::load(configuredSyncFolder(startup.configFile()), kept))
        {
            for (const std::string& pattern : kept.patternTexts())
                std::cout << "Kept local:    " << pattern << " (" << Sync::IgnoreRules::FILE_NAME << ")\n";
        }
        else
        {
            std::cout << "Kept local:    " << Sync::IgnoreRules::FILE_NAME << " cannot be read\n";
        }
        for (const std::string& folder : Sync::SyncExclusions::uncheckedFolders(*db))
            std::cout << "Unchecked:     " << folder << " (see nobrelsync-cli folders)\n";
        const std::int64_t held = db->countHeldDeletions();
        // Zero prints nothing, and neither does a negative count.
        if (held > 0)
            std::cout << "Held deletions: " << held << " (see nobrelsync-cli deletions)\n";
        std::vector<Sync::SyncProblem> problems;
        db->getProblems(problems);
        if (!problems.empty())
        {
            // The number of items is shown in either case; the hint about --problems appears only
            // when that option was not given.
            std::cout << "Not synced:    " << problems.size() << (problems.size() == 1 ? " item" : " items")
                      << (listProblems ? "" : " (see nobrelsync-cli status --problems)") << "\n";
            // listProblems is part of the loop's condition, so without the option the loop ends
            // before its first item.
            for (std::size_t i = 0; listProblems && i < problems.size(); ++i)
            {
                const Sync::SyncProblem& problem = problems[i];
                std::cout << "  " << Sync::toForwardSlashes(problem.fullPath) << ": " << problem.reason;
                // Problems of the kind Name are shown without a number of attempts. For the
                // others, 1 gives "(tried 1 time)" and 3 gives "(tried 3 times)".
                if (problem.kind != Sync::SyncProblem::Name)
                    std::cout << " (tried " << problem.attempts << (problem.attempts == 1 ? " time)" : " times)");
                std::cout << "\n";
            }
        }
    }
    // Asked for the data folder and shown even when there is no database. This command took no
    // lock itself, so it does not report its own process as a running client.
    std::cout << "Running:       " << (Sync::AppStartup::isInstanceRunning(startup.dataFolder()) ? "yes" : "no")
              << std::endl;
    return ExitOk;
}

// The parameter has no name because run() has already refused arguments for this command.
int CliApp::activity(const std::vector<std::string>&)
{
    Sync::AppStartup startup;
    if (!startWithoutRunner(startup, _configDir))
        return ExitFailure;
    std::shared_ptr<Sync::FSSyncDB> db = openExistingDB(startup);
    std::vector<Sync::FSActivityPtr> entries;
    // No database is not an error: the list stays empty and the answer is that there is no
    // activity. Only a failed read of an open database ends with a failure.
    if (db && !db->getActivities(entries))
    {
        error("unable to read the activity list from " + startup.dataFolder());
        return ExitFailure;
    }
    if (entries.empty())
    {
        std::cout << "No recent activity." << std::endl;
        return ExitOk;
    }
    for (const Sync::FSActivityPtr& entry : entries)
    {
        // Entries keep their time in UTC and it is turned into local time only for display. They
        // are printed in the order in which the database gives them.
        std::cout << Util::localTimeStrFromUTCTime(*entry) << "  " << Sync::FSActivity::typeName(entry->getType())
                  << "  " << entry->getFullPath();
        if (!entry->getMessage().empty())
            std::cout << "  " << entry->getMessage();
        std::cout << "\n";
    }
    // The entries end in a plain newline, so a long list is not flushed line by line; this one
    // flush follows at the end.
    std::cout << std::flush;
    return ExitOk;
}

int CliApp::location(const std::vector<std::string>& args)
{
    // A leading "-" is refused so that a mistyped option does not become the name of a new sync
    // folder. A folder that really begins with it can be given as "./-name".
    if (args.size() != 1 || args.front().empty() || args.front()[0] == '-')
    {
        error("location needs exactly one PATH (see location --help)");
        return ExitUsage;
    }
    std::error_code ec;
    // The path is made absolute now, because a relative one would mean another folder when a later
    // run starts elsewhere. From "/home/u", the argument "../v/./sync" becomes "/home/v/sync".
    const std::string newFolder =
        Platform::textOf(std::filesystem::absolute(Platform::pathOf(args.front()), ec).lexically_normal());
    Sync::AppStartup startup;
    if (!startForChange(startup, _configDir))
        return ExitFailure;
    Sync::FSAppRunner& runner = *startup.runner();
    // Copied before the change, since afterwards the runner gives the new folder; both messages
    // below need the old one.
    const std::string oldFolder = runner.getSyncFolder();
    if (!runner.changeSyncLocation(newFolder, false))
    {
        error("Folder Location Change Failed! " + runner.getLocationError() + "; the sync folder stays " + oldFolder);
        return ExitFailure;
    }
    std::cout << "Sync folder is now " << runner.getSyncFolder() << "." << std::endl;
    // Says nothing when the current folder was taken again, or when the old one is not there, as
    // with a disk that is not mounted: in neither case is a folder left behind.
    if (runner.getSyncFolder() != oldFolder && std::filesystem::exists(Platform::pathOf(oldFolder), ec))
        std::cout << "The old folder " << oldFolder << " is kept as it was; it is no longer synced." << std::endl;
    return ExitOk;
}

int CliApp::reset(const std::vector<std::string>& args)
{
    bool keepSettings = false;
    // All arguments are checked before anything starts, so a misspelled --keep-settings ends with
    // a usage error instead of deleting the settings.
    for (const std::string& arg : args)
    {
        if (arg == "--keep-settings")
            keepSettings = true;
        else
        {
            error("unknown argument " + arg + " (see reset --help)");
            return ExitUsage;
        }
    }
    Sync::AppStartup startup;
    // Start-up has to succeed, lock included, before anything is deleted.
    if (!startForChange(startup, _configDir))
        return ExitFailure;
    // Stopping comes first, so that no sync work can use or write the records while they are
    // cleared.
    startup.runner()->stop();
    // The argument says whether the settings go as well, the opposite of keepSettings: with
    // --keep-settings it is false.
    startup.runner()->clearSyncData(!keepSettings);
    std::cout << (keepSettings ? "Local sync records, activity and download cache deleted."
                               : "All local sync data and settings deleted; run configure before syncing again.")
              << std::endl;
    return ExitOk;
}

} // namespace Nobrel::Cli
