#include "tests/integration/ServerTestClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

using Nobrel::Test::makeSyncRecord;
using Nobrel::Test::ServerProcess;
using Nobrel::Test::ServerTestClient;

namespace fs = std::filesystem;

namespace {

/// Bytes staged in the account (all clients).
std::uintmax_t stagedBytes(const ServerProcess& server)
{
    std::uintmax_t total = 0;
    fs::path staging = fs::path(server.root()) / "alice" / "staging";
    if (!fs::exists(staging))
        return 0;
    for (const auto& entry : fs::recursive_directory_iterator(staging))
        if (entry.is_regular_file())
            total += entry.file_size();
    return total;
}

struct UploadStep
{
    std::string client;
    std::string file;
    std::size_t size;
    std::int64_t offset;
    int status;
};

/// Runs the uploads in order: each answers its status, and a refused one leaves
/// no byte past the limit on disk.
void runUploads(ServerProcess& server, const std::vector<UploadStep>& steps, std::uintmax_t limit)
{
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.client + "/" + step.file + " at " + std::to_string(step.offset));
        ServerTestClient client(server.host(), server.port(), step.client);
        ASSERT_TRUE(client.login("alice", "pw-alice"));
        auto reply = client.upload("staging/" + step.client + "/", step.file, std::string(step.size, 'x'), step.offset);
        EXPECT_EQ(reply.status, step.status) << reply.body;
        if (step.status == 413)
        {
            EXPECT_NE(reply.body.find("exceededsyncsize"), std::string::npos) << reply.body;
        }
        EXPECT_LE(stagedBytes(server), limit);
    }
}

TEST(ServerStagingLimitTest, StagedBytesCountAgainstTheQuota)
{
    // Before, each staged file was weighed alone: many files just under the
    // quota were all accepted.
    ServerProcess server;
    server.addAccount({"alice", "pw-alice", "", "", 10 * 1024});
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    runUploads(server,
               {{"hostA", "a", 6 * 1024, 0, 200},
                {"hostA", "b", 6 * 1024, 0, 413},
                {"hostB", "c", 6 * 1024, 0, 413},
                {"hostA", "b", 4 * 1024, 0, 200},
                // A resume that grows a staged file past the quota.
                {"hostA", "b", 1024, 4 * 1024, 413}},
               10 * 1024);

    // Live files count too: committed, a's 6K leave 4K for staging.
    ServerTestClient client(server.host(), server.port(), "hostA");
    ASSERT_TRUE(client.login("alice", "pw-alice"));
    ASSERT_EQ(client.endTransaction("hostA=1", "", {makeSyncRecord("a", 1, 6 * 1024, "hostA", 1)})
                  .field("command", "result"),
              "true");
    EXPECT_EQ(client.upload("staging/hostA/", "d", std::string(5 * 1024, 'x'), 0).status, 413);
    EXPECT_EQ(client.upload("staging/hostA/", "d", std::string(4 * 1024, 'x'), 0).status, 200);
}

TEST(ServerStagingLimitTest, EachClientAndTheAccountHaveAStagingLimitWithoutAQuota)
{
    // Before, without a quota one client could stage without any bound, and
    // made-up client names each had room of their own.
    ServerProcess server;
    server.addAccount("alice", "pw-alice");
    server.setExtraArgs({"--staging-limit", "10K", "--staging-account-limit", "16K"});
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    runUploads(server,
               {{"hostA", "a", 6 * 1024, 0, 200},
                {"hostA", "b", 6 * 1024, 0, 413},
                {"hostA", "a", 10 * 1024, 0, 200}, // replacing a staged file frees its old bytes
                {"hostA", "b", 1, 0, 413},
                {"hostB", "c", 6 * 1024, 0, 200},
                {"made-up", "d", 6 * 1024, 0, 413},
                {"made-up", "d", 0, 0, 200}},
               16 * 1024);
    // A limit refusal tells the administrator what happened.
    EXPECT_NE(server.logText().find("refused: more than the quota or staging limit leaves"), std::string::npos);
}

TEST(ServerStagingLimitTest, AbandonedStagingExpiresAtStartAndAtALaterUpload)
{
    // Before, staging under a client name that never commits stayed for good.
    ServerProcess server;
    server.addAccount("alice", "pw-alice");
    server.setExtraArgs({"--staging-expiry", "1"});
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    const std::string ghost = server.root() + "/alice/staging/ghost";
    const std::string ghost2 = server.root() + "/alice/staging/ghost2";
    ServerTestClient client(server.host(), server.port(), "ghost");
    ASSERT_TRUE(client.login("alice", "pw-alice"));
    ASSERT_EQ(client.upload("staging/ghost/sub", "left.bin", "abandoned", 0).status, 200);
    ASSERT_EQ(client.upload("staging/ghost2/", "left.bin", "abandoned", 0).status, 200);
    ASSERT_TRUE(fs::exists(ghost));

    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    ASSERT_TRUE(server.restart(&error)) << error;
    EXPECT_FALSE(fs::exists(ghost));
    EXPECT_FALSE(fs::exists(ghost2));
    EXPECT_NE(server.logText().find("staging folder ghost untouched for"), std::string::npos);

    ServerTestClient active(server.host(), server.port(), "active");
    ASSERT_TRUE(client.login("alice", "pw-alice"));
    ASSERT_TRUE(active.login("alice", "pw-alice"));
    ASSERT_EQ(client.upload("staging/ghost/", "left.bin", "abandoned", 0).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    ASSERT_EQ(active.upload("staging/active/", "new.bin", "fresh", 0).status, 200);
    EXPECT_FALSE(fs::exists(ghost));
    EXPECT_TRUE(fs::exists(server.root() + "/alice/staging/active/new.bin"));
}

} // namespace
