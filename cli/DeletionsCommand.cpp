/*
 * Shows the deletions held back in the database and, if asked, records one answer for all of them.
 * The arguments are reduced to a single decision before the database is opened. Without a flag the
 * decision stays Pending, which means list only. The list is printed before the answer is stored,
 * so the user sees what it applies to.
 */
#include "cli/DeletionsCommand.h"

#include "app/AppStartup.h"
#include "app/HeldDeletionsSummary.h"
#include "cli/CliApp.h"
#include "local/FSSyncDB.h"

#include <iostream>

namespace Nobrel::Cli {

int DeletionsCommand::execute(const std::string& configDir, const std::vector<std::string>& args)
{
    int decision = Sync::HeldDeletion::Pending;
    for (const std::string& arg : args)
    {
        const int wanted = arg == "--confirm"   ? Sync::HeldDeletion::Confirm
                           : arg == "--restore" ? Sync::HeldDeletion::Restore
                                                : -1;
        // Repeating the same flag is accepted, mixing the two is not: "--confirm --confirm"
        // passes, while "--confirm --restore" fails on the second, as decision is then Confirm and
        // wanted is Restore.
        if (wanted < 0 || (decision != Sync::HeldDeletion::Pending && decision != wanted))
        {
            CliApp::error(wanted < 0 ? "unknown argument " + arg + " (see deletions --help)"
                                     : std::string("--confirm and --restore exclude each other"));
            return CliApp::ExitUsage;
        }
        decision = wanted;
    }

    Sync::AppStartup startup;
    if (!CliApp::startWithoutRunner(startup, configDir))
        return CliApp::ExitFailure;
    std::shared_ptr<Sync::FSSyncDB> db = CliApp::openExistingDB(startup);
    std::vector<Sync::HeldDeletion> held;
    // A null db means there is no database yet. The read is then skipped, held stays empty and the
    // command reports that nothing is held back, as a success.
    if (db && !db->getHeldDeletions(held))
    {
        CliApp::error("unable to read the held deletions from " + startup.dataFolder());
        return CliApp::ExitFailure;
    }
    if (held.empty())
    {
        std::cout << "No deletions are held back." << std::endl;
        return CliApp::ExitOk;
    }
    const Sync::HeldDeletionsSummary summary(held);
    std::cout << summary.text(50);
    if (decision == Sync::HeldDeletion::Pending)
    {
        std::cout << "Run 'nobrelsync-cli deletions --confirm' to let the deletions go on, or "
                     "'nobrelsync-cli deletions --restore' to keep the files everywhere."
                  << std::endl;
        return CliApp::ExitOk;
    }
    // db cannot be null here: held is only filled through it, and an empty list has already
    // returned above.
    if (!db->decideHeldDeletions(decision))
    {
        CliApp::error("unable to store the answer in " + startup.dataFolder());
        return CliApp::ExitFailure;
    }
    std::cout << (decision == Sync::HeldDeletion::Confirm
                      ? "The deletions go on at the next sync; files removed here go to the trash."
                      : "The files are restored at the next sync.")
              << std::endl;
    return CliApp::ExitOk;
}

} // namespace Nobrel::Cli
