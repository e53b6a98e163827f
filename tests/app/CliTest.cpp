/*
 * Drives the command-line client as a user would and checks exit codes, exact messages and the
 * files left behind. Each CliClient keeps its folders for the whole test while each command is a
 * new process, so a later command sees an earlier one's effect only through stored data. Tests
 * that need a server start a real ServerProcess, with its account added before the start. Two
 * clients on one account stand for two computers.
 */
#include "tests/app/CliClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

using Nobrel::Test::CliClient;
using Nobrel::Test::CliResult;
using Nobrel::Test::describe;
using Nobrel::Test::readFile;
using Nobrel::Test::writeFile;

namespace {

namespace fs = std::filesystem;

} // namespace

TEST(CliTest, UsageAndErrors)
{
    CliClient client;
    for (const char* command : {"configure", "run", "status", "activity", "location", "deletions", "limits", "reset"})
    {
        SCOPED_TRACE(command);
        CliResult help = client.run({command, "--help"});
        EXPECT_EQ(help.code, 0);
        // Looks for the usage line with the command's own name, so help printed for another
        // command would not pass.
        EXPECT_NE(help.out.find(std::string("nobrelsync-cli [--config-dir DIR] ") + command), std::string::npos);
    }
    // The general help names this user's own folders, as this system names them.
    CliResult help = client.run({"--help"});
    EXPECT_EQ(help.code, 0);
    // The two leading spaces tie the match to an indented line that starts with the folder, not to
    // a mention inside a sentence.
    for (const std::string& folder : {client.path("xdgconfig/nobrelsync"), client.path("appdata/NobrelSyncData/client"),
                                      client.syncFolder()})
        EXPECT_NE(help.out.find("  " + folder), std::string::npos) << folder << "\n" << help.out;
    struct Case
    {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // Exit code 2 marks a command line that cannot be used, including a named environment variable
    // that is not set. Code 1 marks a well-formed command that then fails, such as a refused URL
    // or a run without settings. The range cases sit outside 0 to 1048576: -5 below it, and
    // 1048577 just one above.
    const std::vector<Case> cases = {
        {{"frobnicate"}, 2, "nobrelsync-cli: unknown command frobnicate (see --help)\n"},
        {{"configure", "--url", "http://h", "--profile", "a", "--password", "x"}, 2,
         "nobrelsync-cli: passwords are never taken from the command line; use --password-env VAR or standard "
         "input\n"},
        {{"configure", "--url", "http://h"}, 2,
         "nobrelsync-cli: configure needs --url and --profile (see configure --help)\n"},
        {{"configure", "--url", "HTTP://h", "--profile", "a", "--password-env", "PW"}, 1,
         "nobrelsync-cli: Invalid Device URL specified\n"},
        {{"configure", "--url", "http://h", "--profile", "a", "--password-env", "UNSET_VARIABLE_X"}, 2,
         "nobrelsync-cli: environment variable UNSET_VARIABLE_X is not set\n"},
        {{"run"}, 1, "nobrelsync-cli: no server settings stored; run 'nobrelsync-cli configure' first\n"},
        {{"location"}, 2, "nobrelsync-cli: location needs exactly one PATH (see location --help)\n"},
        {{"limits", "--upload"}, 2, "nobrelsync-cli: --upload needs a value (see limits --help)\n"},
        {{"limits", "--download", "-5"}, 2,
         "nobrelsync-cli: --download takes a whole number of KiB per second from 0 to 1048576: -5\n"},
        {{"limits", "--upload", "1048577"}, 2,
         "nobrelsync-cli: --upload takes a whole number of KiB per second from 0 to 1048576: 1048577\n"},
        {{"limits", "--fast"}, 2, "nobrelsync-cli: unknown argument --fast (see limits --help)\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.args.front());
        CliResult r = client.run(c.args, "", {{"PW", "pw"}});
        EXPECT_EQ(r.code, c.code) << describe(r);
        // The whole error output is compared, final newline included, so an extra line of output
        // fails the case too.
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(CliTest, LimitsAreKeptInTheConfigurationFile)
{
    CliClient client;
    CliResult shown = client.run({"limits"});
    EXPECT_EQ(shown.code, 0) << describe(shown);
    EXPECT_EQ(shown.out, "Upload limit:   none\nDownload limit: none\n");

    CliResult set = client.run({"limits", "--upload", "250"});
    EXPECT_EQ(set.code, 0) << describe(set);
    EXPECT_EQ(set.out, "Upload limit:   250 KiB/s\nDownload limit: none\n");
    // Only the download limit is given; the upload limit of 250 set by the earlier process has to
    // survive.
    set = client.run({"limits", "--download", "1024"});
    EXPECT_EQ(set.out, "Upload limit:   250 KiB/s\nDownload limit: 1024 KiB/s\n");
    CliResult status = client.run({"status"});
    EXPECT_NE(status.out.find("Limits:        upload 250 KiB/s, download 1024 KiB/s\n"), std::string::npos)
        << status.out;
    // Zero removes a limit: it is shown as "none" and not as 0 KiB/s, and the other limit stays.
    set = client.run({"limits", "--upload", "0"});
    EXPECT_EQ(set.out, "Upload limit:   none\nDownload limit: 1024 KiB/s\n");
}

TEST(CliTest, ConfigureChecksTheSettingsAgainstTheServer)
{
    Nobrel::Test::ServerProcess server;
    server.addAccount("alice", "right password");
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    CliClient client;

    CliResult wrong = client.configure(server.url(), "wrong password");
    EXPECT_EQ(wrong.code, 1) << describe(wrong);
    EXPECT_EQ(wrong.err,
              "nobrelsync-cli: Failed to connect to Nobrel Server. Verify that the login information is correct.\n");
    // A refused login must store nothing, so the client still counts as not configured.
    EXPECT_NE(client.run({"status"}).out.find("Configured:    no"), std::string::npos);

    // Passes the password through an environment variable, the other accepted way beside the
    // standard input that configure() uses.
    CliResult right = client.run({"configure", "--url", server.url(), "--profile", "alice", "--password-env", "PW",
                                  "--friendly-name", "Desk"},
                                 "", {{"PW", "right password"}});
    ASSERT_EQ(right.code, 0) << describe(right);
    CliResult status = client.run({"status"});
    EXPECT_NE(status.out.find("Configured:    yes"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Friendly name: Desk"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Server URL:    " + server.url()), std::string::npos) << status.out;
    // The status output must not reveal the stored password.
    EXPECT_EQ(status.out.find("right password"), std::string::npos);

    // A refused check leaves the stored settings alone.
    EXPECT_EQ(client.configure(server.url(), "wrong password", "alice").code, 1);
    EXPECT_NE(client.run({"status"}).out.find("Configured:    yes"), std::string::npos);

    // The address is taken while the server runs, then used after the stop. A server that cannot
    // be reached has to give a different message from a rejected password.
    const std::string url = server.url();
    server.stop();
    CliResult down = client.configure(url, "right password");
    EXPECT_EQ(down.code, 1);
    EXPECT_EQ(down.err, "nobrelsync-cli: Failed to connect to Nobrel Server. Verify that the software is running.\n");
}

TEST(CliTest, RunOnceSyncsTwoFoldersThroughOneServer)
{
    Nobrel::Test::ServerProcess server;
    server.addAccount("alice", "pw");
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    CliClient a;
    CliClient b;
    ASSERT_EQ(a.configure(server.url(), "pw").code, 0);
    ASSERT_EQ(b.configure(server.url(), "pw").code, 0);

    writeFile(a.syncFolder() + "/report.txt", "from a");
    fs::create_directories(a.syncFolder() + "/photos/2024");
    writeFile(a.syncFolder() + "/photos/2024/p.bin", std::string(70000, 'x'));
    // The runs must follow this order: once() returns when the client process has ended, so the
    // upload from a is complete before b looks for it.
    CliResult first = a.once();
    ASSERT_EQ(first.code, 0) << describe(first);

    CliResult second = b.once();
    ASSERT_EQ(second.code, 0) << describe(second);
    EXPECT_EQ(readFile(b.syncFolder() + "/report.txt"), "from a");
    EXPECT_EQ(readFile(b.syncFolder() + "/photos/2024/p.bin"), std::string(70000, 'x'));

    writeFile(b.syncFolder() + "/reply.txt", "from b");
    ASSERT_EQ(b.once().code, 0);
    // The reply reached the server after a's first run, so a needs a second one to fetch it.
    CliResult back = a.once();
    ASSERT_EQ(back.code, 0) << describe(back);
    EXPECT_EQ(readFile(a.syncFolder() + "/reply.txt"), "from b");

    // Read by a new process after the syncs have ended, so the entries come from stored data.
    // Directions are seen from a: its own report went up, and the reply from b came down.
    CliResult activity = a.run({"activity"});
    EXPECT_NE(activity.out.find("Upload  report.txt"), std::string::npos) << activity.out;
    EXPECT_NE(activity.out.find("Download  reply.txt"), std::string::npos) << activity.out;
}

TEST(CliTest, LocationAndReset)
{
    CliClient client;
    ASSERT_EQ(client.run({"status"}).code, 0);
    // No sync has run in this test, so the folder and its file are made by hand to give the move
    // some content.
    fs::create_directories(client.syncFolder());
    writeFile(client.syncFolder() + "/a.txt", "a");
    // The parent folder "moved" does not exist yet, so the command has to create it.
    const std::string target = client.path("moved/NobrelSync");
    CliResult moved = client.run({"location", target});
    ASSERT_EQ(moved.code, 0) << describe(moved);
    EXPECT_EQ(readFile(target + "/a.txt"), "a");
    // Changing the location copies the content: the file must be in the new folder and still in
    // the old one.
    EXPECT_EQ(readFile(client.syncFolder() + "/a.txt"), "a");
    EXPECT_NE(client.run({"status"}).out.find("Sync folder:   " + target), std::string::npos);

    CliResult reset = client.run({"reset"});
    EXPECT_EQ(reset.code, 0) << describe(reset);
    // The line break straight after the padding is what proves the ID is empty; a search without
    // it would also match a line with an ID.
    EXPECT_NE(client.run({"status"}).out.find("Client ID:     \n"), std::string::npos);
}
