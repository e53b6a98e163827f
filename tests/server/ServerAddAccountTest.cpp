// nobrel-server --add-account: the real program appends an account to a real
// configuration file, and a server started on that file lets it log in.

#include "tests/integration/ServerTestClient.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>


#include <filesystem>

namespace fs = std::filesystem;

namespace Nobrel::Test {

namespace {

// Existing content that the first test expects to find unchanged at the top of the file after
// accounts were appended.
const char* const kAccountsHeader = "# accounts\n";

// Runs the program to its end with the given input; the result carries the exit code and both
// output texts that the tests inspect.
ProgramResult runServer(const std::vector<std::string>& args, const std::string& input)
{
    return runProgram(ServerProcess::defaultBinary(), args, {}, input);
}

ProgramResult addAccount(const std::string& file, const std::string& name, const std::string& passwordLine)
{
    return runServer({"--config", file, "--add-account", name}, passwordLine);
}

// Masks the status down to the permission bits so that it compares exactly with a mode built from
// fs::perms flags.
fs::perms permissionsOf(const std::string& path)
{
    return fs::status(path).permissions() & fs::perms::mask;
}

} // namespace

TEST(ServerAddAccountTest, AddedAccountsLogInAndTheFileKeepsItsMode)
{
    TempDir dir;
    const std::string accounts = dir.file("accounts.conf");
    writeFile(accounts, kAccountsHeader);
    // Mode 0640, chosen explicitly so that the check does not depend on the umask. A file
    // rewritten through a new one would lose it unless the program copies the mode.
    const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(accounts, mode);

    const ProgramResult alice = addAccount(accounts, "alice", "correct horse\n");
    ASSERT_EQ(alice.code, 0) << alice.out << alice.err;
    EXPECT_NE(alice.out.find("account alice added to " + accounts), std::string::npos) << alice.out;
    // This password has no line end, unlike the one for alice, so input that ends without a
    // newline must be accepted too. It also carries spaces and an ampersand, which have to survive
    // until the login below.
    const ProgramResult bob = addAccount(accounts, "bob", "b0b & co");
    ASSERT_EQ(bob.code, 0) << bob.out << bob.err;

    const std::string text = readFile(accounts);
    EXPECT_EQ(text.rfind(kAccountsHeader, 0), 0u) << text;
    // Looks for the section header directly followed by the key, so the hash must stand in the
    // section of its own account.
    EXPECT_NE(text.find("[account alice]\npassword_hash = "), std::string::npos) << text;
    EXPECT_NE(text.find("[account bob]\npassword_hash = "), std::string::npos) << text;
    EXPECT_EQ(text.find("correct horse"), std::string::npos) << "the password itself is never written";
    EXPECT_EQ(permissionsOf(accounts), mode);
    // Counts the folder's entries, expecting accounts.conf alone. This has to come before the
    // server starts, since its data folder lies in the same directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "no temporary file is left beside it";

    // From here on the server reads the file that the program wrote, which shows that the appended
    // hashes are usable and not merely well formed.
    ServerProcess server(dir.file("data"));
    server.setExtraArgs({"--config", accounts});
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ServerTestClient client(server.host(), server.port(), "hostA", "Host A");
    // Logging in without the newline shows that the line end sent to --add-account did not become
    // part of the password.
    EXPECT_TRUE(client.login("alice", "correct horse"));
    // The counterpart to the successful login: a wrong password must give result 0, or the
    // accepted logins would prove nothing about the hash.
    EXPECT_EQ(ServerTestClient(server.host(), server.port(), "hostA").loginProfile("alice", "wrong")
                  .field("command", "result"),
              "0");
    EXPECT_EQ(ServerTestClient(server.host(), server.port(), "hostB").loginGuest("bob", "b0b & co")
                  .field("command", "result"),
              "1");
    EXPECT_TRUE(fs::is_directory(dir.file("data/alice")));
}

// Every refusal leaves the file as it was.
TEST(ServerAddAccountTest, RefusedAdditionsLeaveTheFileAlone)
{
    TempDir dir;
    const std::string accounts = dir.file("accounts.conf");
    const std::string settings = dir.file("server.conf");
    // A hash made by the program itself keeps both configuration files valid, so that a refusal is
    // not caused by a malformed account entry.
    const std::string hash = runServer({"--hash-password"}, "x\n").out;
    ASSERT_FALSE(hash.empty());
    // alice exists only in the settings file and carol only in the accounts file. A clash with
    // alice can therefore be noticed only by a program that checks the accounts of both files it
    // was given.
    writeFile(settings, "[server]\nroot = data\n[account alice]\npassword_hash = " + hash);
    writeFile(accounts, std::string(kAccountsHeader) + "[account carol]\npassword_hash = " + hash);
    const std::string before = readFile(accounts);

    struct Case
    {
        const char* what;
        std::vector<std::string> args;
        std::string input;
    };
    // The name cases use a usable password and the password cases a usable name, so each has a
    // single reason to be refused. The two password cases differ in their input: an empty line
    // against no input whatever.
    const Case cases[] = {
        {"a name taken in the same file", {"--config", accounts, "--add-account", "carol"}, "pw\n"},
        {"a name taken in another file", {"--config", settings, "--config", accounts, "--add-account", "alice"},
         "pw\n"},
        {"a name leaving the root", {"--config", accounts, "--add-account", "../x"}, "pw\n"},
        {"a hidden folder's name", {"--config", accounts, "--add-account", ".hidden"}, "pw\n"},
        {"a name ending the section header", {"--config", accounts, "--add-account", "a]b"}, "pw\n"},
        {"a name with a comment sign", {"--config", accounts, "--add-account", "a#b"}, "pw\n"},
        {"a name with spaces around", {"--config", accounts, "--add-account", " dave"}, "pw\n"},
        {"an empty name", {"--config", accounts, "--add-account", ""}, "pw\n"},
        {"an empty password", {"--config", accounts, "--add-account", "erin"}, "\n"},
        {"no password at all", {"--config", accounts, "--add-account", "erin"}, ""},
        {"no file to add it to", {"--add-account", "erin"}, "pw\n"},
    };
    // The cases share one file and one reference text. That works because an accepted or partly
    // written addition fails the comparison at once, in the case that caused it.
    for (const Case& c : cases)
    {
        const ProgramResult run = runServer(c.args, c.input);
        EXPECT_NE(run.code, 0) << c.what << "\n" << run.out;
        // The program's prefix on the error output tells a reported refusal from a crash, which
        // would also give a nonzero code.
        EXPECT_NE(run.err.find("nobrel-server: "), std::string::npos) << c.what;
        EXPECT_EQ(readFile(accounts), before) << c.what;
    }
}

} // namespace Nobrel::Test
