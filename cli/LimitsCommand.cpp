/*
 * Reads and changes the upload and download limits kept in the client configuration file. All
 * arguments are parsed before start-up, so a bad value ends the command with nothing written.
 * Afterwards the limits in the file are printed, whether or not they were changed.
 */
#include "cli/LimitsCommand.h"

#include "app/AppStartup.h"
#include "app/ClientConfigFile.h"
#include "cli/CliApp.h"

#include <iostream>

namespace Nobrel::Cli {

// Zero stands for no limit, so 0 gives "none" and 250 gives "250 KiB/s".
std::string LimitsCommand::describe(int kib)
{
    return kib == 0 ? std::string("none") : std::to_string(kib) + " KiB/s";
}

int LimitsCommand::execute(const std::string& configDir, const std::vector<std::string>& args)
{
    // -1 marks a limit that was not given. Zero cannot serve for this, as it is a valid value that
    // removes the limit.
    int upload = -1;
    int download = -1;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& flag = args[i];
        if ((flag != "--upload" && flag != "--download") || i + 1 >= args.size())
        {
            CliApp::error(flag == "--upload" || flag == "--download" ? flag + " needs a value (see limits --help)"
                                                                     : "unknown argument " + flag +
                                                                           " (see limits --help)");
            return CliApp::ExitUsage;
        }
        const int value = Sync::ClientConfigFile::parseLimitKiB(args[++i]);
        // parseLimitKiB reports unusable text as a negative number, so -1 never gets in from an
        // argument. ++i has already moved on, so args[i] in the message is the rejected value.
        if (value < 0)
        {
            CliApp::error(flag + " takes a whole number of KiB per second from 0 to " +
                          std::to_string(Sync::ClientConfigFile::MAX_LIMIT_KIB) + ": " + args[i]);
            return CliApp::ExitUsage;
        }
        (flag == "--upload" ? upload : download) = value;
    }

    Sync::AppStartup startup;
    if (!CliApp::startWithoutRunner(startup, configDir))
        return CliApp::ExitFailure;
    const Sync::ClientConfigFile file(startup.configFile());
    int storedUpload = 0;
    int storedDownload = 0;
    file.transferLimits(storedUpload, storedDownload);
    if (upload >= 0 || download >= 0)
    {
        // Only the limits given are written; "--upload 0" alone leaves the download entry
        // untouched. Upload goes first, and if it fails the download is not attempted.
        if ((upload >= 0 && !file.setValue(Sync::ClientConfigFile::KEY_UPLOAD_LIMIT, std::to_string(upload))) ||
            (download >= 0 && !file.setValue(Sync::ClientConfigFile::KEY_DOWNLOAD_LIMIT, std::to_string(download))))
        {
            CliApp::error("the limits could not be stored in " + startup.configFile());
            return CliApp::ExitFailure;
        }
        // Reads the file again, so the output shows the limits as stored and not the arguments.
        file.transferLimits(storedUpload, storedDownload);
    }
    std::cout << "Upload limit:   " << describe(storedUpload) << "\n"
              << "Download limit: " << describe(storedDownload) << "\n";
    return CliApp::ExitOk;
}

} // namespace Nobrel::Cli
