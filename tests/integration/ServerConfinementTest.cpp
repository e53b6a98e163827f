/*
 * Starts a real server with two accounts, commits one file for bob, and then, as alice, sends
 * paths that try to leave the permitted folders through downloads, checksums, uploads and
 * transactions. The fixture records the tree once setup has finished and compares it again after
 * each test, so a request that is refused in its reply but still creates a file or folder fails
 * too. Tests must therefore leave the disk as they found it.
 */
#include "tests/integration/ServerTestClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using Nobrel::Test::makeSyncRecord;
using Nobrel::Test::ServerProcess;
using Nobrel::Test::ServerTestClient;

namespace fs = std::filesystem;

namespace {

/// Paths a hostile client could send, each refused wherever a path is taken.
const std::vector<std::string>& hostilePaths()
{
    // The explicit length 3 keeps the embedded zero byte, where a plain literal would end after
    // "a". The last entry is 300 characters long, over the 255 that common file systems allow for
    // one name.
    static const std::vector<std::string> paths{
        "",
        "/etc/passwd",
        "..",
        ".",
        "../bob/files/secret.txt",
        "a/../../bob/files/secret.txt",
        "a/./b",
        "a//b",
        "a/",
        "a\\..\\..\\sync.db",
        "C:/Windows",
        "a/C:b",
        std::string("a\0b", 3),
        "a\x01z",
        "a\x7f",
        std::string(300, 'n'),
    };
    return paths;
}

class ServerConfinementTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.addAccount("alice", "pw-alice");
        server.addAccount("bob", "pw-bob");
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
        alice = std::make_unique<ServerTestClient>(server.host(), server.port(), "hostA");
        ASSERT_TRUE(alice->login("alice", "pw-alice"));
        // Bob's file gives the traversal paths a real target; without it, a path that escaped
        // would find nothing either. The 12 in the record is the byte length of the uploaded text.
        ServerTestClient bob(server.host(), server.port(), "hostB");
        ASSERT_TRUE(bob.login("bob", "pw-bob"));
        ASSERT_EQ(bob.upload("staging/hostB/", "secret.txt", "bob's secret", 0).status, 200);
        ASSERT_EQ(bob.endTransaction("hostB=1", "", {makeSyncRecord("secret.txt", 1, 12, "hostB", 1)})
                      .field("command", "result"),
                  "true");
        Nobrel::Test::writeFile(server.root() + "/outside.txt", "outside");
        // Has to come last, after the intended writes above, or TearDown would report them as
        // changes.
        before = snapshot();
    }

    /// Every file under the server's root with its size (the databases aside,
    /// which SQLite may touch while reading).
    std::map<std::string, std::uintmax_t> snapshot()
    {
        std::map<std::string, std::uintmax_t> files;
        for (const auto& entry : fs::recursive_directory_iterator(server.root()))
        {
            std::string name = entry.path().filename().string();
            if (name.rfind("sync.db", 0) == 0)
                continue;
            // Folders count with size 0, so an empty folder created by a request also shows up.
            files[entry.path().string()] = entry.is_regular_file() ? entry.file_size() : 0;
        }
        return files;
    }

    void TearDown() override { EXPECT_EQ(snapshot(), before) << "a refused request touched the disk"; }

    ServerProcess server;
    std::unique_ptr<ServerTestClient> alice;
    std::map<std::string, std::uintmax_t> before;
};

TEST_F(ServerConfinementTest, DownloadAndChecksumPathsOutsideTheTreeAreRefused)
{
    std::vector<std::string> paths;
    // Each path goes out bare and below files/, since a check of the prefix alone would let the
    // second form through.
    for (const auto& path : hostilePaths())
        paths.insert(paths.end(), {path, "files/" + path});
    // Well-formed paths that still leave the committed tree.
    paths.insert(paths.end(), {"sync.db", "files", "staging/hostA/x", "files/../sync.db", "files/../../bob/files/secret.txt",
                               "../outside.txt", "files/../../outside.txt"});
    for (const auto& path : paths)
    {
        auto download = alice->download(path);
        // A 400 refuses the path itself, whereas the 404 expected at the end says that a
        // well-formed path names no file.
        EXPECT_EQ(download.status, 400) << path;
        // Several of the paths contain "secret" themselves, so a reply that echoes the path fails
        // here as well as one that serves bob's file.
        EXPECT_EQ(download.body.find("secret"), std::string::npos) << path;
        EXPECT_EQ(alice->checksum(path, true, 1).status, 400) << path;
    }
    // Bob's file under his own path in Alice's session is simply not there.
    EXPECT_EQ(alice->download("files/secret.txt").status, 404);
}

TEST_F(ServerConfinementTest, StagingPathsOutsideTheClientAreaAreRefused)
{
    for (const auto& path : hostilePaths())
    {
        // With false the checksum is taken in the client's staging folder, so the paths need no
        // prefix.
        EXPECT_EQ(alice->checksum(path, false, 1).status, 400) << path;
        EXPECT_EQ(alice->skipUpload(path, 1).status, 400) << path;
    }
}

TEST_F(ServerConfinementTest, UploadFoldersAndNamesOutsideTheStagingAreaAreRefused)
{
    std::vector<std::string> folders{"files", "files/x", "staging", "staging/hostA/..", "staging/../files",
                                     "staging/hostA/../../bob/files", "/staging/hostA", "staging//hostA"};
    for (const auto& path : hostilePaths())
        folders.push_back("staging/hostA/" + path);
    for (const auto& folder : folders)
    {
        // The empty path and "a/" turn into these two folders once the prefix is added.
        if (folder == "staging/hostA/" || folder == "staging/hostA/a/")
            continue; // a trailing separator is how a client names a top-level file's folder
        auto reply = alice->upload(folder, "evil.txt", "evil", 0);
        EXPECT_EQ(reply.status, 400) << folder;
        EXPECT_NE(reply.body.find("<!-- MESSAGE: badpath -->"), std::string::npos) << folder;
    }
    for (const auto& name : hostilePaths())
    {
        // The multipart header unescapes a quoted backslash: the server sees a plain name.
        if (name.find('\\') != std::string::npos)
            continue;
        auto reply = alice->upload("staging/hostA/", name, "evil", 0);
        EXPECT_EQ(reply.status, 400) << name;
        EXPECT_EQ(reply.body.find("OK"), std::string::npos) << name;
    }
}

TEST_F(ServerConfinementTest, RecordsWithHostilePathsRefuseTheWholeTransaction)
{
    for (const auto& path : hostilePaths())
    {
        if (path.empty() || path.find('\\') != std::string::npos)
            continue; // not expressible as a record name/path pair in memory
        // The good record goes first, so a server that applied records one at a time would already
        // have stored it when it met the bad one.
        auto good = makeSyncRecord("fine.txt", 0, 0, "hostA", 1);
        auto bad = makeSyncRecord(path, 0, 0, "hostA", 2);
        auto reply = alice->endTransaction("hostA=2", "", {good, bad});
        EXPECT_EQ(reply.field("command", "result"), "false") << path;
        EXPECT_EQ(reply.field("command", "message"), "badpath") << path;
    }
    // A record whose name disagrees with its path.
    auto mismatched = makeSyncRecord("dir/name.txt", 0, 0, "hostA", 1);
    mismatched->setName("../other.txt");
    EXPECT_EQ(alice->endTransaction("hostA=1", "", {mismatched}).field("command", "message"), "badpath");
    // Covers all the transactions above at once: even fine.txt, sent along with each bad path,
    // must have left no record.
    auto delta = alice->getSyncDelta("");
    ASSERT_TRUE(delta);
    EXPECT_TRUE(ServerTestClient::payloadRecords(*delta).empty());
}

TEST_F(ServerConfinementTest, HostileClientIdsGetAConfinedStagingFolder)
{
    ServerTestClient evil(server.host(), server.port(), "../../bob");
    evil.setCookie(alice->cookie());
    auto lock = evil.lock();
    EXPECT_EQ(lock.field("lock", "success"), "true");
    // The id becomes a single path component: the first dot turns into %2E and both slashes into
    // %2F, while the other dots stay as they are.
    EXPECT_EQ(lock.field("lock", "uploadpath"), "staging/%2E.%2F..%2Fbob");
    EXPECT_EQ(evil.unlock().field("unlock", "success"), "true");
    EXPECT_EQ(evil.skipUpload("secret.txt", 12).field("command", "result"), "false");
}

} // namespace
