/*
 * Builds the server's settings from INI files and command-line flags, and checks that they fit
 * together. parseCommandLine loads the config files first and then applies the flags, both through
 * setServerKey, so a setting is parsed by the same rules wherever it comes from; accounts from
 * both sources end up in one list. Parsing judges each value alone and stops at the first error
 * with a message. Rules between settings wait for validate, which must run after everything is
 * merged and before the server uses the result.
 */
#include "server/ServerConfig.h"

#include "server/PasswordHash.h"
#include "server/PathGuard.h"
#include "support/Util.h"

#include <Poco/NumberParser.h>
#include <Poco/Path.h>
#include <Poco/String.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

namespace Nobrel::Server {

namespace {

// Makes a relative path from a config file count from that file's folder: "tls/cert.pem" with base
// "/etc/nobrel/" gives "/etc/nobrel/tls/cert.pem". Flags pass an empty base, so their paths stay
// relative to the working directory. An empty value must stay empty and not turn into the folder,
// because validate reads an empty path as "not set".
std::string resolvePath(const std::string& value, const std::string& baseDir)
{
    if (value.empty() || baseDir.empty())
        return value;
    Poco::Path path(value);
    if (path.isAbsolute())
        return value;
    // makeDirectory keeps the last part of the base: without it "/etc/nobrel" would count as the
    // file nobrel in /etc, and that name would be replaced by the relative path's own.
    return Poco::Path(Poco::Path(baseDir).makeDirectory(), path).toString();
}

// Fractions are accepted, so 0.5 is half a second. The target is written only on success; after a
// bad value the setting keeps what it had.
bool parseSeconds(const std::string& value, double& out)
{
    double v = 0;
    // Written as !(v > 0) so that NaN is refused along with zero and negative numbers; v <= 0
    // would let it through. The upper bound is ten years of 365 days, 315360000 seconds, which
    // still fits a 64-bit count of milliseconds when ServerApp multiplies by 1000.
    if (!Poco::NumberParser::tryParseFloat(Poco::trim(value), v) || !(v > 0) || v > 10 * 365 * 86400.0)
        return false;
    out = v;
    return true;
}

/// A whole number from 1 to 100000.
bool parseCount(const std::string& value, int& out)
{
    int v = 0;
    if (!Poco::NumberParser::tryParse(Poco::trim(value), v) || v < 1 || v > 100000)
        return false;
    out = v;
    return true;
}

/// Bytes with an optional K, M, G or T suffix (powers of 1024).
bool parseSize(const std::string& value, std::int64_t& out)
{
    // "50G" is split into the number 50 and the factor 1073741824, giving 53687091200 bytes. Zero
    // is a valid size here; settings that need a minimum get it in validate.
    std::string v = Poco::trim(value);
    std::int64_t factor = 1;
    if (!v.empty())
    {
        switch (Poco::Ascii::toUpper(v.back()))
        {
        case 'K': factor = 1024LL; break;
        case 'M': factor = 1024LL * 1024; break;
        case 'G': factor = 1024LL * 1024 * 1024; break;
        case 'T': factor = 1024LL * 1024 * 1024 * 1024; break;
        default: break;
        }
        // The last character goes only if it was a known suffix. Otherwise it is a digit that
        // belongs to the number, or something like the X of "5X" that the number parser then
        // refuses. A lone "K" leaves an empty text, which is refused too.
        if (factor != 1)
            v.pop_back();
    }
    Poco::Int64 number = 0;
    // Dividing the maximum by the factor tests for overflow without causing it: with T the largest
    // number accepted is 8388607, since 8388608 * 2^40 would be 2^63, one more than the type
    // holds.
    if (!Poco::NumberParser::tryParse64(v, number) || number < 0 || number > (INT64_MAX / factor))
        return false;
    out = number * factor;
    return true;
}

/// The hash of what a client sends for this secret: the SHA-1 text of it.
std::string hashSecret(const std::string& secret)
{
    // Must stay the same composition as the --hash-password branch of ServerApp::main, so that a
    // hash printed there and pasted into a config file works like one made here from a password
    // file.
    return PasswordHash::create(Util::getSHA1Hash(secret));
}

bool secretFromEnv(const std::string& variable, std::string& secret)
{
    const char* value = std::getenv(variable.c_str());
    if (!value)
        return false;
    // Copied at once, because the text getenv points to belongs to the environment and can change
    // with it.
    secret = value;
    return true;
}

} // namespace

ServerConfig::ServerConfig() = default;
ServerConfig::~ServerConfig() = default;

// Takes the first line only, so the line break an editor puts at the end does not become part of
// the secret. Blanks are kept, since they may belong to it.
bool ServerConfig::readSecretFile(const std::string& path, std::string& secret)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string line;
    std::getline(in, line);
    // The file is opened in binary mode, so a CR before the line feed is still there; dropping it
    // gives the same secret for a file saved with either kind of line end.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    secret = line;
    return true;
}

// Both members are written at the very end, once host and port have passed, so a bad value never
// leaves a new host with an old port.
bool ServerConfig::setListen(const std::string& value, std::string& error)
{
    std::string v = Poco::trim(value);
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
    // splits into "[::1]" and "8080". The brackets come off next, as ServerApp passes the bare
    // host and the port to the socket address separately.
    std::size_t colon = v.rfind(':');
    if (colon == std::string::npos)
    {
        error = "--listen needs HOST:PORT: " + v;
        return false;
    }
    std::string host = v.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    int port = 0;
    // Port 0 is let through on purpose: the system then picks a free port, and ServerApp prints
    // the one really bound.
    if (!Poco::NumberParser::tryParse(v.substr(colon + 1), port) || port < 0 || port > 65535)
    {
        error = "bad port in --listen: " + v;
        return false;
    }
    // A value such as ":8080" names no host and means all IPv4 interfaces.
    listenHost = host.empty() ? "0.0.0.0" : host;
    listenPort = port;
    return true;
}

// Serves both the [server] section and the flags, which parseCommandLine turns into these key
// names. A new setting therefore needs a branch here and, to work as a flag, an entry in the flag
// list there. The parse helpers write straight into the member but only for a good value, so a
// later source overrides an earlier one key by key. Text settings such as log_level are taken as
// they are; ServerApp finds out whether the level exists when it sets up logging.
bool ServerConfig::setServerKey(const std::string& key, const std::string& value, const std::string& baseDir,
                                std::string& error)
{
    bool ok = true;
    if (key == "root")
        root = resolvePath(value, baseDir);
    else if (key == "listen")
        return setListen(value, error);
    else if (key == "lan_url")
        lanUrl = value;
    else if (key == "always_ask_secret")
        ok = ServerConfig::parseFlag(value, alwaysAskSecret);
    else if (key == "lock_expiry")
        ok = parseSeconds(value, lockExpirySeconds);
    else if (key == "session_expiry")
        ok = parseSeconds(value, sessionExpirySeconds);
    else if (key == "cert")
        certFile = resolvePath(value, baseDir);
    else if (key == "key")
        keyFile = resolvePath(value, baseDir);
    else if (key == "client_ca")
        clientCaFile = resolvePath(value, baseDir);
    else if (key == "update_feed")
        updateFeedFile = resolvePath(value, baseDir);
    else if (key == "log_file")
        logFile = resolvePath(value, baseDir);
    else if (key == "log_level")
        logLevel = value;
    else if (key == "header_timeout")
        ok = parseSeconds(value, headerTimeoutSeconds);
    else if (key == "body_stall_timeout")
        ok = parseSeconds(value, bodyStallSeconds);
    else if (key == "body_wait")
        ok = parseSeconds(value, bodyWaitSeconds);
    else if (key == "max_connections_per_address")
        ok = parseCount(value, maxConnectionsPerAddress);
    else if (key == "max_connections")
        ok = parseCount(value, maxConnections);
    else if (key == "threads")
        ok = parseCount(value, threads);
    else if (key == "max_body_size")
        ok = parseSize(value, maxBodySize);
    else if (key == "body_memory")
        ok = parseSize(value, bodyMemory);
    else if (key == "staging_limit")
        ok = parseSize(value, stagingClientLimit);
    else if (key == "staging_account_limit")
        ok = parseSize(value, stagingAccountLimit);
    else if (key == "staging_expiry")
        ok = parseSeconds(value, stagingExpirySeconds);
    else if (key == "login_brake_after")
        ok = parseCount(value, loginBrakeAfter);
    else if (key == "login_brake_first")
        ok = parseSeconds(value, loginBrakeFirstSeconds);
    else if (key == "login_brake_max")
        ok = parseSeconds(value, loginBrakeMaxSeconds);
    else
    {
        error = "unknown setting in [server]: " + key;
        return false;
    }
    // The helpers give no reason of their own, so the message is made here from key and value.
    // setListen fills in its own and returns directly above.
    if (!ok)
        error = "bad value for " + key + ": " + value;
    return ok;
}

// The hash keys and the file keys fill the same two fields, so if an account has both
// password_hash and password_file, the one further down in the section wins. A secret from a file
// is hashed right away; the account keeps no clear text.
bool ServerConfig::setAccountKey(AccountConfig& account, const std::string& key, const std::string& value,
                                 const std::string& baseDir, std::string& error)
{
    std::string secret;
    if (key == "password_hash" || key == "secret_answer_hash")
    {
        // Checked while loading, so a cut-off or mistyped hash is reported with its line in the
        // file. The message names the key but leaves the value out, so that no hash is printed.
        if (!PasswordHash::isValidEncoding(value))
        {
            error = "account " + account.name + ": " + key + " is not a hash made by --hash-password";
            return false;
        }
        (key == "password_hash" ? account.passwordHash : account.secretAnswerHash) = value;
    }
    else if (key == "password_file" || key == "secret_answer_file")
    {
        if (!readSecretFile(resolvePath(value, baseDir), secret))
        {
            error = "account " + account.name + ": cannot read " + key;
            return false;
        }
        (key == "password_file" ? account.passwordHash : account.secretAnswerHash) = hashSecret(secret);
    }
    else if (key == "secret_question")
        account.secretQuestion = value;
    else if (key == "quota")
    {
        if (!parseSize(value, account.quota))
        {
            error = "account " + account.name + ": bad quota " + value;
            return false;
        }
    }
    else
    {
        error = "unknown setting in [account " + account.name + "]: " + key;
        return false;
    }
    return true;
}

// Applies settings as it reads them and does not undo them on an error, so after false the object
// is half filled and the caller must give up, as ServerApp::main does. Several files may be loaded
// one after another: later [server] keys override, while accounts add up.
bool ServerConfig::loadFile(const std::string& path, std::string& error)
{
    std::ifstream in(path);
    if (!in)
    {
        error = "cannot read config file " + path;
        return false;
    }
    // Made absolute first, so that a config path like "conf/server.ini" still gives a full folder
    // for resolving the paths inside the file.
    std::string baseDir = Poco::Path(path).absolute().parent().toString();
    enum class Section { None, Server, Account, Faults } section = Section::None;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line))
    {
        ++lineNo;
        // Trimming also removes the CR of a file with CRLF line ends, which the test for a closing
        // bracket depends on.
        std::string text = Poco::trim(line);
        // A comment must have the line to itself. Further along, # and ; are ordinary characters:
        // "root = /srv/a # main" sets the folder to "/srv/a # main".
        if (text.empty() || text[0] == '#' || text[0] == ';')
            continue;
        std::string where = path + ":" + std::to_string(lineNo) + ": ";
        if (text.front() == '[')
        {
            if (text.back() != ']')
            {
                error = where + "unclosed section";
                return false;
            }
            // The bracket test above ensures at least two characters, as a lone "[" does not end
            // in "]". For "[]" the name is empty and is refused as an unknown section.
            std::string name = Poco::trim(text.substr(1, text.size() - 2));
            if (name == "server")
                section = Section::Server;
            else if (name == "faults")
                section = Section::Faults;
            else if (name.rfind("account ", 0) == 0)
            {
                // Each header starts a new entry, even for a name seen before; repeated sections
                // are not merged, and validate refuses the second one. In "account alice" the
                // prefix takes 8 characters, so the name is "alice". "[account ]" is trimmed to
                // "account", lacks the blank and counts as unknown.
                AccountConfig account;
                account.name = Poco::trim(name.substr(8));
                accounts.push_back(account);
                section = Section::Account;
            }
            else
            {
                error = where + "unknown section [" + name + "]";
                return false;
            }
            continue;
        }
        // The first = ends the key, so a value may contain more of them: "secret_question = 2 + 2
        // = ?" gives the value "2 + 2 = ?".
        std::size_t eq = text.find('=');
        if (eq == std::string::npos)
        {
            error = where + "expected key = value";
            return false;
        }
        std::string key = Poco::trim(text.substr(0, eq));
        std::string value = Poco::trim(text.substr(eq + 1));
        std::string detail;
        bool ok = false;
        switch (section)
        {
        case Section::None: detail = "setting outside a section"; break;
        case Section::Server: ok = setServerKey(key, value, baseDir, detail); break;
        // back() is the account of the current section: Section::Account is set only right after
        // its entry is pushed, and nothing else pushes while the file is read.
        case Section::Account: ok = setAccountKey(accounts.back(), key, value, baseDir, detail); break;
        case Section::Faults:
            ok = faults.set(key, value);
            if (!ok)
                detail = "bad fault setting " + key;
            break;
        }
        if (!ok)
        {
            // Puts file and line in front of the detail, for example "server.ini:12: bad value for
            // threads: 0".
            error = where + detail;
            return false;
        }
    }
    return true;
}

// Goes over the arguments twice. The first pass loads config files and notes the two modes that
// change what a password flag means; the second applies the flags in order. It does not call
// validate, because --help, --hash-password and --add-account work without a root or a complete
// set of accounts.
bool ServerConfig::parseCommandLine(const std::vector<std::string>& args, std::string& error)
{
    // The file first, so that flags override it wherever they stand.
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        // Noted in this pass because a password flag may come before it: in "--password-file p
        // --hash-password" the second pass must already know the mode when it reaches the first
        // flag.
        if (args[i] == "--hash-password")
            hashPassword = true;
        // Read before the password flags, which then belong to the new account.
        if (args[i] == "--add-account" && i + 1 < args.size())
            addAccount = args[i + 1];
        if (args[i] == "--config")
        {
            // The second pass steps over the file name with a plain ++i and relies on this check
            // that there is one.
            if (i + 1 >= args.size())
            {
                error = "--config needs a file";
                return false;
            }
            if (!loadFile(args[i + 1], error))
                return false;
            // The order matters: ServerApp appends a new account to the last file of this list.
            configFiles.push_back(args[i + 1]);
        }
    }

    // Stays null until an --account flag, even if config files brought accounts, so account flags
    // cannot change an account from a file.
    AccountConfig* current = nullptr;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& flag = args[i];
        // Moves i on to the value, so the loop does not read it as a flag afterwards. The next
        // argument is taken whatever it looks like, even if it starts with "--".
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size())
            {
                error = flag + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        // Sets the error itself, so callers just return false. Without this check, an account flag
        // ahead of the first --account would go through a null pointer.
        auto needAccount = [&]() {
            if (!current)
                error = flag + " must follow --account NAME";
            return current != nullptr;
        };
        std::string v;
        std::string secret;
        if (flag == "--help" || flag == "-h")
            help = true;
        else if (flag == "--hash-password")
            hashPassword = true;
        else if (flag == "--config")
            ++i;
        else if (flag == "--add-account")
        {
            // The first pass already stored the name; here the value is only consumed and checked.
            // An empty one must be refused, because an empty addAccount is how ServerApp::main
            // tells that no account is to be added, and it would go on to start the server.
            if (!value(v))
                return false;
            if (v.empty())
            {
                error = "--add-account needs a name";
                return false;
            }
        }
        else if (flag == "--root" || flag == "--lan-url" || flag == "--cert" || flag == "--key" ||
                 flag == "--client-ca" || flag == "--update-feed" || flag == "--log-file" ||
                 flag == "--log-level" || flag == "--listen" || flag == "--lock-expiry" ||
                 flag == "--session-expiry" || flag == "--header-timeout" || flag == "--body-stall-timeout" ||
                 flag == "--body-wait" || flag == "--max-connections-per-address" ||
                 flag == "--max-connections" || flag == "--threads" || flag == "--max-body-size" ||
                 flag == "--body-memory" || flag == "--staging-limit" || flag == "--staging-account-limit" ||
                 flag == "--staging-expiry" || flag == "--login-brake-after" || flag == "--login-brake-first" ||
                 flag == "--login-brake-max")
        {
            if (!value(v))
                return false;
            // "--max-body-size" loses its two dashes and becomes "max_body_size", the key of the
            // config file. The empty base folder passed below leaves relative paths to the working
            // directory.
            std::string key = flag.substr(2);
            std::replace(key.begin(), key.end(), '-', '_');
            if (!setServerKey(key, v, "", error))
                return false;
        }
        else if (flag == "--always-ask-secret")
            alwaysAskSecret = true;
        else if (flag == "--account")
        {
            if (!value(v))
                return false;
            // Adds a new entry instead of looking for one of that name, so --account for an
            // account that a config file already has makes validate fail with "configured twice".
            AccountConfig account;
            account.name = v;
            accounts.push_back(account);
            // push_back may move the vector's elements and leave an older pointer dangling, so
            // current is taken anew after each push. This is the only place in this pass that adds
            // accounts.
            current = &accounts.back();
        }
        else if (flag == "--password-file" || flag == "--password-env" || flag == "--secret-answer-file" ||
                 flag == "--secret-answer-env")
        {
            if (!value(v))
                return false;
            // The four flags differ in two ways, read from the name: the ending says whether the
            // value is a file or an environment variable, the beginning whether it is the password
            // or the secret answer.
            bool fromFile = flag.find("-file") != std::string::npos;
            if (!(fromFile ? readSecretFile(v, secret) : secretFromEnv(v, secret)))
            {
                error = flag + ": cannot read " + v;
                return false;
            }
            bool isPassword = flag.rfind("--password", 0) == 0;
            // In these two modes the password is not for a configured account. It is kept in clear
            // for ServerApp, which prints its hash or hands it to AccountAdder, and no --account
            // is needed. Secret answers still go to the current account.
            if ((hashPassword || !addAccount.empty()) && isPassword)
                passwordToHash = secret;
            else
            {
                if (!needAccount())
                    return false;
                (isPassword ? current->passwordHash : current->secretAnswerHash) = hashSecret(secret);
            }
        }
        else if (flag == "--secret-question")
        {
            if (!value(v) || !needAccount())
                return false;
            current->secretQuestion = v;
        }
        else if (flag == "--quota")
        {
            if (!value(v) || !needAccount())
                return false;
            if (!parseSize(v, current->quota))
            {
                error = "bad --quota " + v;
                return false;
            }
        }
        else if (flag.rfind("--fault-", 0) == 0)
        {
            std::string name = flag.substr(8);
            // These four take the next argument as their value; other fault flags are plain
            // switches and are set to "true". A new one with a value must be listed here, or its
            // value would be read as the next flag and refused as unknown.
            bool takesValue = name == "cut-after" || name == "cut-times" || name == "sync-version" ||
                              name == "delay-ms";
            if (takesValue && !value(v))
                return false;
            if (!faults.set(name, takesValue ? v : "true"))
            {
                error = "bad fault switch " + flag + (takesValue ? " " + v : "");
                return false;
            }
        }
        else
        {
            error = "unknown argument " + flag + " (see --help)";
            return false;
        }
    }
    return true;
}

// Reports the first rule broken and changes nothing. ServerApp::main calls it only when the server
// is really to start, after the modes that print or add something have returned. Later checks
// build on earlier ones, so their order matters.
bool ServerConfig::validate(std::string& error) const
{
    if (root.empty())
    {
        error = "no --root (or root in [server]) given";
        return false;
    }
    if (accounts.empty())
    {
        error = "no account configured";
        return false;
    }
    std::set<std::string> names;
    for (const auto& account : accounts)
    {
        // The name becomes a folder under the root.
        if (!PathGuard::isSafeComponent(account.name) || account.name[0] == '.')
        {
            error = "account name not allowed: " + account.name;
            return false;
        }
        // insert reports false when the name is already there. This catches doubles within a file,
        // between files, and between a file and the flags; two such accounts would share one
        // folder.
        if (!names.insert(account.name).second)
        {
            error = "account configured twice: " + account.name;
            return false;
        }
        if (account.passwordHash.empty())
        {
            error = "account " + account.name + " has no password";
            return false;
        }
        // Such a question could never be answered. The reverse, an answer without a question, is
        // let through.
        if (!account.secretQuestion.empty() && account.secretAnswerHash.empty())
        {
            error = "account " + account.name + " has a secret question but no answer";
            return false;
        }
    }
    // Comparing the two results is true when exactly one of the files is given. Both empty means
    // plain HTTP, and both set means HTTPS.
    if (certFile.empty() != keyFile.empty())
    {
        error = "--cert and --key go together";
        return false;
    }
    // Looking at certFile is enough, as the check above has made sure that the key is there
    // whenever the certificate is.
    if (!clientCaFile.empty() && certFile.empty())
    {
        error = "--client-ca needs --cert and --key";
        return false;
    }
    // With one thread the next rule could not be met, since parseCount accepts no per-address
    // limit below 1. ServerApp also creates its thread pool with a minimum of two, which the
    // maximum must not undercut.
    if (threads < 2)
    {
        error = "--threads must be at least 2";
        return false;
    }
    // Equal is refused too: with 16 for both, one address could fill the pool. Lowering --threads
    // may therefore mean lowering this limit along with it.
    if (maxConnectionsPerAddress >= threads)
    {
        // Else one address could take every thread.
        error = "--max-connections-per-address must be below --threads";
        return false;
    }
    // Below that number some threads could never have a connection to serve. What is above it is
    // room for connections waiting for a thread.
    if (maxConnections < threads)
    {
        error = "--max-connections must be at least --threads";
        return false;
    }
    // The bounds are 65536 and 104857600 bytes, both allowed. parseSize takes any size from 0 up,
    // so this is where a max_body_size of 0 is refused.
    if (maxBodySize < 65536 || maxBodySize > 100LL * 1024 * 1024)
    {
        error = "--max-body-size must be from 64K to 100M";
        return false;
    }
    // Equal sizes pass: bodies of the largest size are then read one at a time, the others waiting
    // for the memory.
    if (bodyMemory < maxBodySize)
    {
        // Else a body of the largest allowed size could never be read.
        error = "--body-memory must be at least --max-body-size";
        return false;
    }
    return true;
}

// Case and outer blanks do not matter, so " Yes " is true. For any other word out keeps its value
// and the caller reports the error.
bool ServerConfig::parseFlag(const std::string& value, bool& out)
{
    // An empty value says nothing: an error, not a silent default.
    const std::string v = Poco::toLower(Poco::trim(value));
    if (v == "1" || v == "true" || v == "yes" || v == "on")
        out = true;
    else if (v == "0" || v == "false" || v == "no" || v == "off")
        out = false;
    else
        return false;
    return true;
}

// Kept by hand: the defaults quoted in the text are plain words, not taken from the members, so a
// changed default or a new flag has to be entered here as well.
std::string ServerConfig::helpText()
{
    // A raw string is printed just as it stands, line breaks and indentation included, and it ends
    // at the first closing parenthesis followed by a double quote, so the text must not contain
    // that pair. The last line break is part of it, which is why ServerApp adds none.
    return R"(nobrel-server: the home server of NobrelSync clients.

Usage: nobrel-server [--config FILE] [options]

Storage and network
  --config FILE            INI file with [server], [account NAME] and [faults]
                           sections (flags given here override it)
  --root DIR               folder of all account data (required)
  --listen HOST:PORT       address to listen on (default 127.0.0.1:8080; port 0
                           picks a free port). Prints "listening on URL" once bound.
  --cert FILE --key FILE   serve HTTPS with this PEM certificate and key
  --client-ca FILE         with HTTPS: require a client certificate issued by this CA
  --lan-url URL            GET / redirects to URL/ui/core/index.html (LAN discovery)
  --update-feed FILE       served at /nobrelsync/live/nobrelsyncversion.xml
  --log-file FILE          log here instead of standard error
  --log-level LEVEL        fatal, error, warning, notice, information (default),
                           debug or trace

Accounts (the first configured account is the main profile; others log in as guests)
  --account NAME           add an account; the flags below apply to the last one
  --password-file FILE     its password: the first line of FILE
  --password-env VAR       its password: the environment variable VAR
  --secret-question TEXT   question asked for logins from outside the local network
  --secret-answer-file FILE, --secret-answer-env VAR
                           the answer to that question
  --quota BYTES            limit of the account's live files and staged uploads
                           together (suffix K, M, G, T)
  --always-ask-secret      ask the secret question on every login, also on the LAN
  Passwords are never accepted on the command line.

Timing
  --lock-expiry SECONDS    a sync lock not refreshed for this long lapses (default 180)
  --session-expiry SECONDS a login session unused for this long ends (default 86400)

Connection limits (against clients that are slow, many or large on purpose)
  --header-timeout SECONDS a request's head (request line and header fields) must
                           be complete this long after the connection was accepted,
                           or after the first byte of a later request on a kept-alive
                           connection; else 408 and the connection closes
                           (default 10: a client sends its head in one piece; 10 s
                           leave room for a TLS handshake over a slow link)
  --body-stall-timeout SECONDS
                           a request body is dropped, with its connection, when the
                           server has waited this long for it while less than 1 KiB
                           arrived (default 10: longer than TCP's first retries; a
                           slow upload that keeps moving is never cut)
  --max-connections-per-address N
                           open connections per client address, IPv6 per /64
                           network; more are refused with 503 (default 16: a client
                           uses at most 2 at once, so 8 clients fit behind one NAT
                           address). Must be below --threads
  --threads N              requests served at once (default 64: four times the
                           per-address limit, so one address can hold at most a
                           quarter of them)
  --max-connections N      open connections in all, served or waiting for a thread;
                           more are refused (default 256)
  --max-body-size BYTES    largest request body read into memory: sync messages and
                           forms; larger ones get 413 (default and most 100M, the
                           protocol's message limit; suffix K, M, G). Uploads go to
                           disk and are bounded by the quota and the staging limits
  --body-memory BYTES      memory for request bodies read at once; a body over 64K
                           reserves its size before it is read (default 256M: two
                           bodies of the largest size at once). At least
                           --max-body-size
  --body-wait SECONDS      how long a body waits for that memory before it gets 503
                           with Retry-After (default 5: well under the client's
                           request time-outs)
  Malformed requests (bad request line, header fields, Content-Length or chunks,
  bad % escapes, too many query or form fields) get 400; a transfer coding other
  than chunked gets 501. In a config file these are keys of [server], named as
  the flag with _ for - (header_timeout, body_memory, ...).

Staging (uploads wait in a folder per client until its transaction commits)
  --staging-limit BYTES    bytes one client may have staged; 0: no limit (default 8G:
                           one sync cycle's uploads wait here together, so this is
                           the most one cycle can add; a few large videos fit, while
                           a runaway or hostile client cannot fill a home server's
                           disk; a single larger file needs a higher limit).
                           Staged bytes also count against an account's quota
  --staging-account-limit BYTES
                           bytes all clients of an account may have staged together,
                           made-up client names included; 0: no limit (default 32G:
                           four clients' full cycles at once)
  --staging-expiry SECONDS a client's staging folder nothing was written to for this
                           long is removed, at start and at a later upload (default
                           86400: a day, far beyond any cycle, which touches its
                           folder with every upload)
  An upload that would pass a limit is refused before it writes past it
  (413, exceededsyncsize).

Login brake (against password guessing)
  --login-brake-after N    failed logins allowed before the brake (default 5: room
                           for a few typing errors)
  --login-brake-first SECONDS
                           the first brake time; each further failure doubles it
                           (default 1)
  --login-brake-max SECONDS
                           the longest brake time (default 900: guessing slows to 4
                           tries an hour, and a locked-out owner waits 15 minutes at
                           most)
  While braked, logins from the failing address are refused (invalidlogin), the
  right password too; the account's own count brakes only addresses that never
  logged into it, so its owner's usual addresses still get in. Each brake is
  logged with address, account, count and time.

Fault switches, for tests (all off by default)
  --fault-ignore-range          downloads answer 200 with the whole file
  --fault-cut-after BYTES       cut transfer bodies after BYTES and drop the connection
  --fault-cut-times N           cut only the first N transfers (default: every one)
  --fault-delta-fail            getsyncdelta answers GETDELTAFAIL
  --fault-sync-version TEXT     announce this sync protocol version instead of 2
  --fault-refuse-transactions   endtransaction answers result false ("refused")
  --fault-delay-ms MS           every answer waits MS milliseconds first

Other
  --hash-password          print the hash of the password given with --password-file
                           or --password-env, for password_hash in a config file
  --add-account NAME       append [account NAME] with the hash of its password to
                           the last --config file (its owner and mode kept), then
                           exit; the password comes from --password-file,
                           --password-env or standard input (one line; prompted
                           for without echo on a terminal). The server reads it
                           at its next start
  --help                   this text

Config file example
  [server]
  root = /srv/nobrel
  listen = 0.0.0.0:8080
  lock_expiry = 180
  header_timeout = 10
  max_connections_per_address = 16
  [account alice]
  password_hash = pbkdf2-sha256$120000$...   (from --hash-password)
  secret_question = Name of the first pet?
  secret_answer_file = alice-answer.txt
  quota = 50G
  [account guest]
  password_file = guest-password.txt
  [faults]
  delay_ms = 0
)";
}

} // namespace Nobrel::Server
