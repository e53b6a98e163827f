/*
 * Exercises uploads, skips, checksums and downloads against a running server, checking both its
 * answers and the files it leaves on disk. Uploads land in a staging folder per client, and ending
 * a transaction turns them into committed files that are then addressed below "files/". Each test
 * starts its own server and logs in as client hostA before it transfers anything. The last two
 * tests start the server with fault switches to see ignored ranges and cut transfers.
 */
#include "tests/integration/ServerTestClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

#include "support/Util.h"

#include <gtest/gtest.h>

#include <filesystem>

using Nobrel::Test::makeSyncRecord;
using Nobrel::Test::ServerProcess;
using Nobrel::Test::ServerTestClient;

namespace fs = std::filesystem;

namespace {

// 36 different characters, so a slice shows by its content which offsets it came from; the last
// offset is 35.
const std::string CONTENT = "0123456789abcdefghijklmnopqrstuvwxyz";

class ServerTransferTest : public ::testing::Test
{
protected:
    // Account and arguments are set before the start, and the client is created after it because
    // it needs the server's host and port.
    void startServer(const std::vector<std::string>& extra = {})
    {
        server.addAccount("alice", "pw");
        server.setExtraArgs(extra);
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
        client = std::make_unique<ServerTestClient>(server.host(), server.port(), "hostA");
        ASSERT_TRUE(client->login("alice", "pw"));
    }

    /// Commits CONTENT as docs/file.bin.
    void commitContent()
    {
        // The upload names the staging folder, while the record names the path without it. The
        // status "hostA=1" matches the record's peer and version.
        ASSERT_EQ(client->upload("staging/hostA/docs", "file.bin", CONTENT, 0).status, 200);
        auto reply = client->endTransaction(
            "hostA=1", "", {makeSyncRecord("docs/file.bin", 1, static_cast<std::int64_t>(CONTENT.size()), "hostA", 1)});
        ASSERT_EQ(reply.field("command", "result"), "true") << reply.body;
    }

    // Reads straight from the server's directory, so a test does not depend on what the server
    // says it stored.
    std::string staged(const std::string& path) { return server.root() + "/alice/staging/hostA/" + path; }

    ServerProcess server;
    std::unique_ptr<ServerTestClient> client;
};

TEST_F(ServerTransferTest, UploadAtAnOffsetResumesAStagedFile)
{
    startServer();
    auto first = client->upload("staging/hostA/docs", "a.txt", "hello w", 0);
    EXPECT_EQ(first.status, 200);
    EXPECT_NE(first.body.find("Succeeded"), std::string::npos);
    EXPECT_EQ(Nobrel::Test::readFile(staged("docs/a.txt")), "hello w");

    // What the client compares before resuming: the staged bytes' checksum.
    auto sum = client->checksum("docs/a.txt", false, 7);
    EXPECT_EQ(sum.field("command", "result"), "true");
    EXPECT_EQ(sum.field("command", "message"), Nobrel::Util::getDataCRC("hello w", 7));
    // Only 7 bytes are staged, so a checksum over 8 must fail and not cover a shorter range.
    EXPECT_EQ(client->checksum("docs/a.txt", false, 8).field("command", "result"), "false");

    // The client resends the server's last byte: offset = staged size - 1.
    EXPECT_EQ(client->upload("staging/hostA/docs", "a.txt", "world", 6).status, 200);
    // "hello w" has 7 bytes. Writing "world" at offset 6 overwrites the w and ends at 6 + 5 = 11
    // bytes.
    EXPECT_EQ(Nobrel::Test::readFile(staged("docs/a.txt")), "hello world");

    // A whole upload replaces a longer staged file entirely.
    EXPECT_EQ(client->upload("staging/hostA/docs", "a.txt", "hi", 0).status, 200);
    EXPECT_EQ(Nobrel::Test::readFile(staged("docs/a.txt")), "hi");

    // Past the staged end would leave a hole.
    auto hole = client->upload("staging/hostA/docs", "a.txt", "x", 5);
    // The staged file is now "hi", 2 bytes long, so offset 5 would leave bytes 2 to 4 undefined.
    // The refusal must also leave the file untouched.
    EXPECT_EQ(hole.status, 400);
    EXPECT_NE(hole.body.find("<!-- MESSAGE: badoffset -->"), std::string::npos);
    EXPECT_EQ(hole.body.find("OK"), std::string::npos);
    EXPECT_EQ(Nobrel::Test::readFile(staged("docs/a.txt")), "hi");
}

TEST_F(ServerTransferTest, SkipSucceedsOnlyForAStagedFileOfThatSize)
{
    startServer();
    ASSERT_EQ(client->upload("staging/hostA/", "s.bin", "12345", 0).status, 200);
    EXPECT_EQ(client->skipUpload("s.bin", 5).field("command", "result"), "true");
    EXPECT_EQ(client->skipUpload("s.bin", 4).field("command", "result"), "false");
    EXPECT_EQ(client->skipUpload("other.bin", 5).field("command", "result"), "false");
    // Another client's staging area is not this one's.
    ServerTestClient other(server.host(), server.port(), "hostB");
    // Both clients share one session, so the only difference left is the client id sent with the
    // request.
    other.setCookie(client->cookie());
    EXPECT_EQ(other.skipUpload("s.bin", 5).field("command", "result"), "false");

    // A committed file is no reason to skip: its content is not known to match.
    commitContent();
    // Path and size both match the committed file, and the answer must still be false.
    EXPECT_EQ(client->skipUpload("docs/file.bin", static_cast<std::int64_t>(CONTENT.size())).field("command", "result"),
              "false");
}

TEST_F(ServerTransferTest, BeginTransactionListsTheStagedFiles)
{
    startServer();
    ASSERT_EQ(client->upload("staging/hostA/a/b", "deep.txt", "deep", 0).status, 200);
    ASSERT_EQ(client->upload("staging/hostA/", "top.txt", "t", 0).status, 200);
    auto begin = client->beginTransaction();
    ASSERT_TRUE(begin);
    EXPECT_EQ(begin->getMessageName(), "BEGINTRANSACTION");
    EXPECT_EQ(ServerTestClient::syncField(*begin, "RemoteStatus"), "");
    auto records = ServerTestClient::payloadRecords(*begin);
    // Checked before the map is filled, since two records with the same path would collapse into
    // one entry there.
    ASSERT_EQ(records.size(), 2u);
    std::map<std::string, std::int64_t> sizes;
    for (const auto& r : records)
        sizes[r->getFullPath()] = r->getSize();
    // Paths come back relative to the staging folder and with backslashes. Looking them up in a
    // map keeps the test independent of the listing order.
    EXPECT_EQ(sizes["a\\b\\deep.txt"], 4);
    EXPECT_EQ(sizes["top.txt"], 1);
}

TEST_F(ServerTransferTest, ChecksumOfTheCommittedFile)
{
    startServer();
    commitContent();
    // Covers the empty prefix, a single byte, a part and the whole file. The cast makes the list
    // elements one type, which the braced list needs for deduction.
    for (std::int64_t length : {0, 1, 10, static_cast<int>(CONTENT.size())})
    {
        auto reply = client->checksum("files/docs/file.bin", true, length);
        EXPECT_EQ(reply.field("command", "result"), "true") << length;
        EXPECT_EQ(reply.field("command", "message"), Nobrel::Util::getDataCRC(CONTENT.data(), static_cast<std::size_t>(length)));
    }
    // One byte past the end, 37 of 36, must be refused.
    EXPECT_EQ(client->checksum("files/docs/file.bin", true, static_cast<std::int64_t>(CONTENT.size()) + 1).field("command", "result"),
              "false");
    EXPECT_EQ(client->checksum("files/docs/none.bin", true, 1).field("command", "result"), "false");
}

TEST_F(ServerTransferTest, RangedDownloads)
{
    startServer();
    commitContent();
    const std::string total = "/" + std::to_string(CONTENT.size());
    struct Case
    {
        std::string range;
        int status;
        std::string contentRange;
        std::string body;
    };
    // An end past the file is clamped to 35, and "-6" means the last six bytes, from 36 - 6 = 30.
    // A start at 36 lies past the last byte and gives 416. Several ranges at once or a malformed
    // one are ignored, and the whole file comes back with 200.
    const Case cases[] = {
        {"", 200, "", CONTENT},
        {"bytes=10-", 206, "bytes 10-35" + total, CONTENT.substr(10)},
        {"bytes=2-4", 206, "bytes 2-4" + total, CONTENT.substr(2, 3)},
        {"bytes=30-999", 206, "bytes 30-35" + total, CONTENT.substr(30)},
        {"bytes=-6", 206, "bytes 30-35" + total, CONTENT.substr(30)},
        {"bytes=36-", 416, "bytes */36", ""},
        {"bytes=0-1,4-5", 200, "", CONTENT},
        {"bytes=x-", 200, "", CONTENT},
    };
    for (const auto& c : cases)
    {
        auto reply = client->download("files/docs/file.bin", c.range);
        EXPECT_EQ(reply.status, c.status) << c.range;
        EXPECT_EQ(reply.response.get("Content-Range", ""), c.contentRange) << c.range;
        // The body of a 416 answer is left open; only its status and Content-Range are checked.
        if (c.status != 416)
        {
            EXPECT_EQ(reply.body, c.body) << c.range;
        }
    }
    EXPECT_EQ(client->download("files/docs/missing.bin").status, 404);
    // A folder is not downloadable and is answered like a missing file.
    EXPECT_EQ(client->download("files/docs").status, 404);
}

TEST_F(ServerTransferTest, IgnoreRangeSwitchAnswersTheWholeFile)
{
    startServer({"--fault-ignore-range"});
    commitContent();
    auto reply = client->download("files/docs/file.bin", "bytes=10-");
    // Without the switch this range gives 206 and 26 bytes; here a client has to cope with the
    // full 36.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, CONTENT);
}

TEST_F(ServerTransferTest, CutSwitchDropsTheFirstTransfersAfterSomeBytes)
{
    startServer();
    commitContent();
    // Set only after the commit, so that its upload is neither cut nor counted among the two
    // faulty transfers. The committed file has to survive the restart.
    server.setExtraArgs({"--fault-cut-after", "10", "--fault-cut-times", "2"});
    std::string error;
    ASSERT_TRUE(server.restart(&error)) << error;
    // Takes host and port from the restarted server and logs in for a new session.
    client = std::make_unique<ServerTestClient>(server.host(), server.port(), "hostA");
    ASSERT_TRUE(client->login("alice", "pw"));

    // First transfer: the download stops after 10 bytes and the connection drops.
    auto cutDownload = client->download("files/docs/file.bin");
    EXPECT_EQ(cutDownload.body, CONTENT.substr(0, 10));
    // Second: the upload keeps the 10 bytes that arrived, which a resume builds on.
    client->upload("staging/hostA/docs", "next.bin", CONTENT, 0);
    // Ten bytes are staged, so the resume starts at 10 - 1 = 9 and sends the remaining 27
    // characters, which makes 36 again. This is the third transfer, and the two cuts are used up.
    EXPECT_EQ(Nobrel::Test::readFile(staged("docs/next.bin")), CONTENT.substr(0, 10));
    EXPECT_EQ(client->upload("staging/hostA/docs", "next.bin", CONTENT.substr(9), 9).status, 200);
    EXPECT_EQ(Nobrel::Test::readFile(staged("docs/next.bin")), CONTENT);
    // Later transfers are whole.
    EXPECT_EQ(client->download("files/docs/file.bin").body, CONTENT);
}

} // namespace
