/*
 * Gathers server settings from flags, environment, files and standard input, tests them and stores
 * them. The secrets are read first and the form of the input is checked before AppStartup::init
 * runs. ConnectionCheck::check then contacts the server and fills the SyncSettings that the runner
 * stores, so setServerConfig is reached only after an Ok result. Each failing step prints its
 * message and returns at once: bad arguments or missing input give ExitUsage, a failed check,
 * start-up or store gives ExitFailure.
 */
#include "cli/ConfigureCommand.h"

#include "app/AppStartup.h"
#include "app/ConnectionCheck.h"
#include "app/FSAppRunner.h"
#include "app/ServerSettings.h"
#include "cli/CliApp.h"
#include "platform/ConsoleInput.h"
#include "platform/PathText.h"

#include <cstdlib>
#include <fstream>
#include <iostream>

namespace Nobrel::Cli {

namespace {

/// The value of an environment variable named on the command line; false when
/// it is unset.
bool fromEnvironment(const std::string& variable, std::string& value)
{
    const char* text = std::getenv(variable.c_str());
    // A variable that is set but empty still counts as found, with an empty value; only a null
    // from getenv means unset.
    if (!text)
        return false;
    value = text;
    return true;
}

/// The first line of a file ("-": the next line of standard input), without
/// its line break; false when it cannot be read.
bool firstLineOf(const std::string& file, std::string& line)
{
    if (file == "-")
        return Platform::ConsoleInput::readLine(line);
    // Binary mode keeps line ends untranslated on every platform, which is why a trailing '\r' is
    // removed below: "secret\r\n" gives "secret".
    std::ifstream in(Platform::pathOf(file), std::ios::binary);
    if (!in)
        return false;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // Tests bad() and not fail(), because getline also sets failbit on an empty file. Such a file
    // therefore yields an empty line and true; only a read error gives false here.
    return !in.bad();
}

} // namespace

int ConfigureCommand::execute(const std::string& configDir, const std::vector<std::string>& args)
{
    std::string url, profile, friendlyName, passwordEnv, answerEnv, passphraseFile;
    bool haveUrl = false, haveProfile = false, havePassphrase = false;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& flag = args[i];
        // rfind with position 0 is a prefix test, so "--password=x" is caught while
        // "--password-env" passes on to the list below. The message leaves out the argument, so
        // the secret is not echoed.
        if (flag == "--password" || flag.rfind("--password=", 0) == 0)
        {
            CliApp::error("passwords are never taken from the command line; use --password-env VAR or standard input");
            return CliApp::ExitUsage;
        }
        if (flag == "--key-passphrase" || flag.rfind("--key-passphrase=", 0) == 0)
        {
            CliApp::error("pass phrases are never taken from the command line; use --key-passphrase-file FILE");
            return CliApp::ExitUsage;
        }
        // Each known flag picks the variable that receives the next argument. The have... booleans
        // record that a flag was given, which an empty value could not show. A repeated flag
        // overwrites the earlier value.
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
        else if (flag == "--key-passphrase-file")
            target = &passphraseFile, havePassphrase = true;
        else
        {
            CliApp::error("unknown argument " + flag + " (see configure --help)");
            return CliApp::ExitUsage;
        }
        // Checked before ++i reads the value, so a flag at the end of the list cannot index past
        // it. The value is taken as it stands, even if it begins with "--".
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
    // Three sources in order: the named variable, a prompt if standard input is a terminal, else
    // one line of piped input. An empty variable name counts as not given.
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

    // Read after the password, so that both can come on standard input.
    std::string passphrase;
    // With "-" this takes the line after the one the password used. Piped input of "pw\nphrase\n"
    // without --password-env gives "pw" as the password and "phrase" as the pass phrase.
    if (havePassphrase && !firstLineOf(passphraseFile, passphrase))
    {
        CliApp::error("no pass phrase could be read from " + (passphraseFile == "-" ? "standard input" : passphraseFile));
        return CliApp::ExitUsage;
    }

    std::string answer;
    // The answer is optional: without the flag it stays empty and is passed to the check like
    // that. A named variable that is unset is an error.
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

    // The check itself may need the client certificate.
    if (havePassphrase)
        startup.applyTlsSettings(&passphrase);
    // std::endl flushes, so the text is visible while the check below is still waiting for the
    // server.
    std::cout << Sync::ConnectionCheck::BUSY_TEXT << std::endl;
    SyncSettings settings;
    const Sync::ConnectionCheck::Result result = Sync::ConnectionCheck::check(url, profile, password, answer, settings);
    if (result != Sync::ConnectionCheck::Result::Ok)
    {
        // The TLS warning is printed as a second error line, since a problem with the TLS settings
        // may be what made the check fail.
        CliApp::error(Sync::ConnectionCheck::message(result));
        if (!startup.tlsWarning().empty())
            CliApp::error(startup.tlsWarning());
        return CliApp::ExitFailure;
    }
    // Set after the check, which fills settings; without the flag the name stays as the check left
    // it.
    if (!friendlyName.empty())
        settings.friendlyName = friendlyName;

    Sync::FSAppRunner& runner = *startup.runner();
    // Short-circuit order matters: the pass phrase is written to the runner's database only after
    // setServerConfig succeeded, and only if the flag was given. Either failure ends in the same
    // message.
    if (!runner.setServerConfig(settings, false) ||
        (havePassphrase &&
         !Sync::ServerSettings(runner.getDB()).setValue(Sync::ServerSettings::CLIENT_KEY_PASSPHRASE, passphrase)))
    {
        CliApp::error("the settings could not be stored in " + runner.getDataFolder());
        return CliApp::ExitFailure;
    }
    std::cout << "Settings stored: " << url << " as " << profile << "; sync folder " << runner.getSyncFolder()
              << std::endl;
    return CliApp::ExitOk;
}

} // namespace Nobrel::Cli
