/*
 * Edits and prints the set of folders that are not synced to this computer. The arguments become
 * two sets of changes, which are merged into the stored list and written back as a whole. The
 * listing then comes from choosableFolders, with the unchecked list deciding each mark. Without
 * arguments nothing is written and only the listing is shown.
 */
#include "cli/FoldersCommand.h"

#include "app/AppStartup.h"
#include "cli/CliApp.h"
#include "local/FSSyncDB.h"
#include "local/IgnoreRules.h"
#include "local/SyncExclusions.h"

#include <algorithm>
#include <iostream>
#include <set>

namespace Nobrel::Cli {

int FoldersCommand::execute(const std::string& configDir, const std::vector<std::string>& args)
{
    // The two sets stay disjoint because adding a folder to one erases it from the other, so the
    // last flag wins: "--uncheck A --check A" leaves A only in toCheck.
    std::set<std::string> toUncheck;
    std::set<std::string> toCheck;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& flag = args[i];
        // Covers both an unknown flag and a known one without a value; the message is chosen
        // inside.
        if ((flag != "--uncheck" && flag != "--check") || i + 1 >= args.size())
        {
            CliApp::error(flag == "--uncheck" || flag == "--check"
                              ? flag + " needs a folder (see folders --help)"
                              : "unknown argument " + flag + " (see folders --help)");
            return CliApp::ExitUsage;
        }
        const std::string folder = Sync::IgnoreRules::folderPath(args[++i]);
        // folderPath gives an empty string for input it does not accept as a folder. The sets hold
        // its result, not the typed text, so different spellings that it maps to one path count
        // once.
        if (folder.empty())
        {
            CliApp::error("not a folder below the sync folder: " + args[i]);
            return CliApp::ExitUsage;
        }
        (flag == "--uncheck" ? toUncheck : toCheck).insert(folder);
        (flag == "--uncheck" ? toCheck : toUncheck).erase(folder);
    }

    Sync::AppStartup startup;
    if (!CliApp::startWithoutRunner(startup, configDir))
        return CliApp::ExitFailure;
    std::shared_ptr<Sync::FSSyncDB> db = CliApp::openExistingDB(startup);
    if (!db)
    {
        CliApp::error("nothing is configured in " + startup.dataFolder() + " yet; run 'nobrelsync-cli configure' first");
        return CliApp::ExitFailure;
    }
    std::vector<std::string> unchecked = Sync::SyncExclusions::uncheckedFolders(*db);
    if (!toUncheck.empty() || !toCheck.empty())
    {
        // With A and B stored, "--uncheck C --check A" gives A, B, C after the insert and B, C
        // after the erase. The set drops duplicates, and erasing a folder that is not in it does
        // nothing.
        std::set<std::string> next(unchecked.begin(), unchecked.end());
        next.insert(toUncheck.begin(), toUncheck.end());
        for (const std::string& folder : toCheck)
            next.erase(folder);
        if (!Sync::SyncExclusions::setUncheckedFolders(*db, std::vector<std::string>(next.begin(), next.end())))
        {
            CliApp::error("the folder choice could not be stored in " + startup.dataFolder());
            return CliApp::ExitFailure;
        }
        // Read again so that the marks below show what is stored now, not the list from before the
        // change.
        unchecked = Sync::SyncExclusions::uncheckedFolders(*db);
    }

    const std::vector<std::string> folders = Sync::SyncExclusions::choosableFolders(*db);
    if (folders.empty())
        std::cout << "No folders synced yet.\n";
    for (const std::string& folder : folders)
    {
        // binary_search needs unchecked in ascending std::string order, so uncheckedFolders must
        // return it sorted; otherwise a folder could get the wrong mark.
        const bool off = std::binary_search(unchecked.begin(), unchecked.end(), folder);
        std::cout << (off ? "[ ] " : "[x] ") << folder << "\n";
    }
    if (!toCheck.empty())
    {
        std::cout << "Folders checked again are matched with the server afresh at the next start (a running "
                     "client does that itself)."
                  << "\n";
    }
    std::cout << std::flush;
    return CliApp::ExitOk;
}

} // namespace Nobrel::Cli
