#include "cli/ConfigureCommand.h"

#include "app/AppStartup.h"
#include "app/ConnectionCheck.h"
#include "app/FSAppRunner.h"
#include "cli/CliApp.h"
#include "platform/ConsoleInput.h"

#include <cstdlib>
#include <iostream>

namespace Nobrel::Cli {

namespace {

/// The value of an environment variable named on the command line; false when
/// it is unset.
bool fromEnvironment(const std::string& variable, std::string& value)
{
    const char* text = std::getenv(variable.c_str());
    if (!text)
        return false;
    value = text;
    return true;
}

} // namespace

int ConfigureCommand::execute(const std::string& configDir, const std::vector<std::string>& args)
{
    std::string url, profile, friendlyName, passwordEnv, answerEnv;
    bool haveUrl = false, haveProfile = false;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& flag = args[i];
        if (flag == "--password" || flag.rfind("--password=", 0) == 0)
        {
            CliApp::error("passwords are never taken from the command line; use --password-env VAR or standard input");
            return CliApp::ExitUsage;
        }
        std::string* target = nullptr;
        if (flag == "--url")
            target = &url, haveUrl = true;
        else if (flag == "--profile")
            target = &profile, haveProfile = true;
        else if (flag == "--friendly-name")
            target = &friendlyName;
        else if (flag == "--password-env")
            target = &passwordEnv;
        else if (flag == "--remote-answer-env")
            target = &answerEnv;
        else
        {
            CliApp::error("unknown argument " + flag + " (see configure --help)");
            return CliApp::ExitUsage;
        }
        if (i + 1 >= args.size())
        {
            CliApp::error(flag + " needs a value");
            return CliApp::ExitUsage;
        }
        *target = args[++i];
    }
    if (!haveUrl || !haveProfile)
    {
        CliApp::error("configure needs --url and --profile (see configure --help)");
        return CliApp::ExitUsage;
    }

    std::string password;
    if (!passwordEnv.empty())
    {
        if (!fromEnvironment(passwordEnv, password))
        {
            CliApp::error("environment variable " + passwordEnv + " is not set");
            return CliApp::ExitUsage;
        }
    }
    else if (Platform::ConsoleInput::isTerminal())
    {
        if (!Platform::ConsoleInput::readSecretLine("Password for " + profile + ": ", password))
        {
            CliApp::error("no password given");
            return CliApp::ExitUsage;
        }
    }
    else if (!Platform::ConsoleInput::readLine(password))
    {
        CliApp::error("no password on standard input");
        return CliApp::ExitUsage;
    }

    std::string answer;
    if (!answerEnv.empty() && !fromEnvironment(answerEnv, answer))
    {
        CliApp::error("environment variable " + answerEnv + " is not set");
        return CliApp::ExitUsage;
    }

    // Checked before the lock: a refused check changes nothing, like the dialog.
    const Sync::ConnectionCheck::Result form = Sync::ConnectionCheck::validate(url, profile, password);
    if (form != Sync::ConnectionCheck::Result::Ok)
    {
        CliApp::error(Sync::ConnectionCheck::message(form));
        return CliApp::ExitFailure;
    }

    Sync::AppStartup startup;
    Sync::AppStartup::Options options;
    options.configFolder = configDir;
    if (!startup.init(options))
    {
        CliApp::error(startup.errorText());
        return CliApp::ExitFailure;
    }

    std::cout << Sync::ConnectionCheck::BUSY_TEXT << std::endl;
    RecordList settings;
    const Sync::ConnectionCheck::Result result = Sync::ConnectionCheck::check(url, profile, password, answer, settings);
    if (result != Sync::ConnectionCheck::Result::Ok)
    {
        CliApp::error(Sync::ConnectionCheck::message(result));
        return CliApp::ExitFailure;
    }
    if (!friendlyName.empty())
        (*settings.front())["friendlyname"] = friendlyName;

    Sync::FSAppRunner& runner = *startup.runner();
    if (!runner.setServerConfig(settings, false))
    {
        CliApp::error("the settings could not be stored in " + runner.getDataFolder());
        return CliApp::ExitFailure;
    }
    std::cout << "Settings stored: " << url << " as " << profile << "; sync folder " << runner.getSyncFolder()
              << std::endl;
    return CliApp::ExitOk;
}

} // namespace Nobrel::Cli
