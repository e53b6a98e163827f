/*
 * Runs a table of cases in which a symbolic link inside an account points to a folder beyond the
 * server's tree. For each case the server restarts on an emptied tree, the link is planted, the
 * outside folder is recorded, the requests are sent, and the replies and the folder are checked.
 * The recording has to happen after the planting and before the attack. The cases call the
 * fixture's helpers from lambdas, which is why its members are public.
 */
#include "tests/integration/ServerTestClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"
#include "support/Util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

using Nobrel::Test::makeSyncRecord;
using Nobrel::Test::ServerProcess;
using Nobrel::Test::ServerTestClient;

namespace fs = std::filesystem;

namespace {

const std::string SECRET = "outside secret";

/// Links planted in an account's folder by someone with write access to the
/// data tree: whatever a client asks, nothing outside the tree is read, written
/// or removed.
class ServerLinkTest : public ::testing::Test
{
public:
    void SetUp() override { server.addAccount("alice", "pw-alice"); }

    /// A fresh account and outside folder, the server started on them.
    void fresh()
    {
        // Stopped first so that the server is not using the tree while it is wiped. The account
        // added in SetUp outlasts the wipe, as the login below needs no second addAccount.
        server.stop();
        fs::remove_all(server.root());
        fs::create_directories(server.root());
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
        client = std::make_unique<ServerTestClient>(server.host(), server.port(), "hostA");
        ASSERT_TRUE(client->login("alice", "pw-alice"));
        fs::remove_all(outside.path());
        // Also recreates the outside folder itself, as the parent of "folder". The same secret
        // then lies at both levels, one copy for links to a file and one for links to a folder.
        fs::create_directories(outside.file("folder"));
        Nobrel::Test::writeFile(outside.file("secret.txt"), SECRET);
        Nobrel::Test::writeFile(outside.file("folder/secret.txt"), SECRET);
        Nobrel::Test::writeFile(outside.file("folder/g.txt"), "outside g");
    }

    std::string account(const std::string& rel) const { return server.root() + "/alice/" + rel; }

    /// Replaces what is at rel in the account by a link to target.
    void plant(const std::string& rel, const std::string& target)
    {
        // remove_all deletes a link itself and not its target. Clearing the place is needed
        // because create_symlink fails if something already exists there.
        fs::remove_all(account(rel));
        fs::create_directories(fs::path(account(rel)).parent_path());
        fs::create_symlink(target, account(rel));
    }

    /// Every entry outside the tree with its content and modification time.
    std::map<std::string, std::string> outsideState()
    {
        std::map<std::string, std::string> state;
        for (const auto& entry : fs::recursive_directory_iterator(outside.path()))
        {
            // The time catches a rewrite with equal content and, for a folder, an entry added or
            // removed.
            std::string value = std::to_string(fs::last_write_time(entry.path()).time_since_epoch().count());
            if (entry.is_regular_file())
                value += ":" + Nobrel::Test::readFile(entry.path().string());
            state[entry.path().string()] = value;
        }
        return state;
    }

    /// A transaction of records from hostA, with its files staged first.
    std::string commit(const std::string& status, const std::string& serverStatus,
                       const std::vector<Nobrel::Sync::FSSyncRecordPtr>& records)
    {
        // Sends only the records, so the callers upload the files they name beforehand. The result
        // is plain text, which lets callers add it to the bodies that are searched for the secret.
        return client->endTransaction(status, serverStatus, records).field("command", "result");
    }

    ServerProcess server;
    Nobrel::Test::TempDir outside;
    std::unique_ptr<ServerTestClient> client;
};

// plant runs before the outside state is recorded, so its own uploads and commits only set the
// scene; what attack does is judged.
struct LinkCase
{
    std::string name;
    /// Plants the links (and whatever the attack builds on).
    std::function<void(ServerLinkTest&)> plant;
    /// Sends the requests; returns the answers' bodies.
    std::function<std::vector<std::string>(ServerLinkTest&, ServerTestClient&)> attack;
};

TEST_F(ServerLinkTest, NothingOutsideTheTreeIsReadWrittenOrRemovedThroughALink)
{
    const std::string secretFile = outside.file("secret.txt");
    const std::string secretFolder = outside.file("folder");
    const std::vector<LinkCase> cases{
        {"a link as a file under files/",
         [&](ServerLinkTest& t) { t.plant("files/passwd", secretFile); },
         [](ServerLinkTest&, ServerTestClient& c) {
             // The checksum is asked for over the secret's full 14 bytes, the same span as the CRC
             // that the loop below searches for.
             return std::vector<std::string>{c.download("files/passwd").body, c.download("files/passwd", "bytes=0-").body,
                                             c.checksum("files/passwd", true, SECRET.size()).body};
         }},
        {"a linked folder on the way of a download",
         [&](ServerLinkTest& t) { t.plant("files/dir", secretFolder); },
         [](ServerLinkTest&, ServerTestClient& c) {
             // Here only the parent is a link and secret.txt is a regular file, so looking at the
             // last path component alone would miss it.
             return std::vector<std::string>{c.download("files/dir/secret.txt").body,
                                             c.checksum("files/dir/secret.txt", true, SECRET.size()).body};
         }},
        {"a linked staging folder",
         [&](ServerLinkTest& t) { t.plant("staging/hostA", secretFolder); },
         [](ServerLinkTest&, ServerTestClient& c) {
             // The last upload argument is the offset: 0 starts the file, 14 continues right after
             // the existing secret. A new, a replaced and an appended file are tried, then two
             // requests that ask about staged data.
             return std::vector<std::string>{
                 c.upload("staging/hostA/", "new.txt", "written through a link", 0).body,
                 c.upload("staging/hostA/", "secret.txt", "overwritten", 0).body,
                 c.upload("staging/hostA/", "secret.txt", "appended", SECRET.size()).body,
                 c.checksum("secret.txt", false, SECRET.size()).body,
                 c.skipUpload("secret.txt", SECRET.size()).body};
         }},
        {"a linked file in staging",
         [&](ServerLinkTest& t) { t.plant("staging/hostA/secret.txt", secretFile); },
         [](ServerLinkTest& t, ServerTestClient& c) {
             std::vector<std::string> bodies{c.upload("staging/hostA/", "secret.txt", "overwritten", 0).body,
                                             c.skipUpload("secret.txt", SECRET.size()).body};
             // Nothing staged through the link can be committed either.
             bodies.push_back(t.commit("hostA=1", "", {makeSyncRecord("secret.txt", 1, SECRET.size(), "hostA", 1)}));
             return bodies;
         }},
        {"a commit through a linked folder",
         [&](ServerLinkTest& t) { t.plant("files/d", secretFolder); },
         [](ServerLinkTest& t, ServerTestClient& c) {
             // The staging folder is genuine here and the link sits at the destination. In the
             // outside folder f.txt would be new and g.txt would replace an existing file, so
             // either effect would show in its state.
             std::vector<std::string> bodies{c.upload("staging/hostA/d", "f.txt", "committed", 0).body,
                                             c.upload("staging/hostA/d", "g.txt", "replaces g", 0).body};
             bodies.push_back(t.commit("hostA=3", "",
                                       {makeSyncRecord("d", 0, 0, "hostA", 1),
                                        makeSyncRecord("d/f.txt", 1, 9, "hostA", 2),
                                        makeSyncRecord("d/g.txt", 1, 10, "hostA", 3)}));
             return bodies;
         }},
        {"a deletion record through a linked folder",
         [](ServerLinkTest& t) {
             // A folder committed the normal way, then swapped for a link.
             t.client->upload("staging/hostA/e", "g.txt", "inside g", 0);
             // Committed first so that the later deletion concerns a record the server knows. The
             // outside folder holds a g.txt as well, which a followed link would delete.
             t.commit("hostA=2", "", {makeSyncRecord("e", 0, 0, "hostA", 1), makeSyncRecord("e/g.txt", 1, 8, "hostA", 2)});
             t.plant("files/e", t.outside.file("folder"));
         },
         [](ServerLinkTest& t, ServerTestClient&) {
             return std::vector<std::string>{t.commit("hostA=4", "hostA=2",
                                                      {makeSyncRecord("e/g.txt", 1, 8, "hostA", 3, true),
                                                       makeSyncRecord("e", 0, 0, "hostA", 4, true)})};
         }},
        {"a deletion record of a link",
         [&](ServerLinkTest& t) {
             t.client->upload("staging/hostA", "h.txt", "inside h", 0);
             t.commit("hostA=1", "", {makeSyncRecord("h.txt", 1, 8, "hostA", 1)});
             t.plant("files/h.txt", secretFile);
         },
         [](ServerLinkTest& t, ServerTestClient&) {
             // Removing the link itself would pass, as only the outside folder with its target is
             // compared.
             return std::vector<std::string>{
                 t.commit("hostA=2", "hostA=1", {makeSyncRecord("h.txt", 1, 8, "hostA", 2, true)})};
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fresh();
        c.plant(*this);
        const auto before = outsideState();
        // Neither the secret nor its checksum comes back.
        for (const auto& body : c.attack(*this, *client))
        {
            EXPECT_EQ(body.find(SECRET), std::string::npos) << "served: " << body;
            EXPECT_EQ(body.find(Nobrel::Util::getDataCRC(SECRET.data(), SECRET.size())), std::string::npos);
        }
        EXPECT_EQ(outsideState(), before);
        // A crashed server would send no secret and change nothing outside, and so could pass the
        // checks above.
        EXPECT_TRUE(server.isRunning());
    }
}

} // namespace
