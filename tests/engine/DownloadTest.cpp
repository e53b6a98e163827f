// The download step against the real nobrel-server: another client commits files
// through the protocol, this worker fetches them into its cache and applies them.
#include "tests/engine/EngineTestSupport.h"

#include "local/FSSyncDB.h"
#include "local/SyncFolderMark.h"
#include "net/HttpSyncServer.h"
#include "net/NobrelConnector.h"
#include "tests/support/TestSettings.h"
#include "support/Util.h"
#include "tests/integration/ServerTestClient.h"
#include "tests/net/LogCapture.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace Nobrel::Sync;
using namespace Nobrel::Test;

namespace fs = std::filesystem;

namespace {

/// Bytes that differ at every position, so a resume at the wrong offset shows.
std::string pattern(std::size_t size, char seed)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>(seed + (i * 7 + i / 251) % 61);
    return text;
}

class DownloadTest : public ::testing::Test
{
protected:
    struct RemoteFile
    {
        std::string path; // "/" form
        std::string content;
        std::int64_t modified;
    };

    void startServer(const std::vector<std::string>& extra = {})
    {
        server.addAccount("alice", "pw-alice");
        server.setExtraArgs(extra);
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
    }

    /// Another client uploads the files and commits them, with their folders.
    void commitFromOtherClient(const std::vector<RemoteFile>& files, const std::vector<std::string>& folders)
    {
        ServerTestClient other(server.host(), server.port(), "hostA", "PC-A");
        ASSERT_TRUE(other.login("alice", "pw-alice"));
        auto begin = other.beginTransaction();
        ASSERT_TRUE(begin);
        const std::string serverStatus = ServerTestClient::syncField(*begin, "RemoteStatus");
        std::vector<FSSyncRecordPtr> records;
        std::int64_t version = 0;
        for (const auto& folder : folders)
            records.push_back(makeSyncRecord(folder, 0, 0, "hostA", ++version));
        for (const auto& file : files)
        {
            const std::size_t slash = file.path.rfind('/');
            const std::string folder =
                other.uploadPath() + (slash == std::string::npos ? "/" : "/" + file.path.substr(0, slash));
            const std::string name = slash == std::string::npos ? file.path : file.path.substr(slash + 1);
            ASSERT_EQ(other.upload(folder, name, file.content, 0).status, 200) << file.path;
            auto record =
                makeSyncRecord(file.path, 1, static_cast<std::int64_t>(file.content.size()), "hostA", ++version);
            record->setModified(file.modified);
            records.push_back(record);
        }
        auto reply = other.endTransaction("hostA=" + std::to_string(version), serverStatus, records);
        ASSERT_EQ(reply.field("command", "result"), "true") << reply.body;
    }

    /// The worker, logged in as hostB, holding the server's delta as its
    /// remote change list.
    void prepareWorker()
    {
        sync = temp.file("sync");
        data = temp.file("data");
        fs::create_directories(sync);
        fs::create_directories(data);
        db = std::make_shared<FSSyncDB>();
        ASSERT_TRUE(db->openDB(data + "/syncclient.db", ""));
        ASSERT_TRUE(SyncFolderMark::write(sync, "folder-1"));
        worker = std::make_unique<TestableWorker>(sync, data, db);

        worker->_settings =
            Nobrel::Test::settingsFrom({{"url", server.url()},  {"profile", "alice"},     {"password", "pw-alice"},
                                        {"hostname", "hostB"}, {"friendlyname", "PC-B"}, {"os", "NOBREL_LINUX"}});
        worker->_clientId = "hostB";
        worker->_friendlyName = "PC-B";
        auto connector = std::make_shared<Nobrel::NobrelConnector>(worker->_settings, false);
        ASSERT_TRUE(connector->Authenticate(false));
        worker->_server = std::make_shared<HttpSyncServer>(connector, "hostB", "PC-B", "NOBREL_LINUX");
        worker->_authenticated = true;
        fetchDelta();
    }

    void fetchDelta()
    {
        ServerTestClient self(server.host(), server.port(), "hostB", "PC-B");
        ASSERT_TRUE(self.login("alice", "pw-alice"));
        auto delta = self.getSyncDelta("");
        ASSERT_TRUE(delta);
        worker->_downloadBasePath = ServerTestClient::syncField(*delta, "DOWNLOADBASEPATH");
        worker->_remoteChanges.clear();
        for (const auto& record : ServerTestClient::payloadRecords(*delta))
            worker->_remoteChanges.push_back(record);
    }

    std::string cached(const std::string& path) const { return data + "/.nobrelcache/" + path; }

    TempDir temp;
    ServerProcess server;
    std::string sync;
    std::string data;
    std::shared_ptr<FSSyncDB> db;
    std::unique_ptr<TestableWorker> worker;
};

TEST_F(DownloadTest, FetchesTheTreeWithItsTimesAndAppliesIt)
{
    startServer();
    const std::vector<RemoteFile> files = {
        {"top.txt", "at the top", recordTimeAt(-86400)},
        {"docs/report.docx", pattern(20000, 'a'), recordTimeAt(5)},
        {"docs/deep/er/notes.md", "", recordTimeAt(77)},
    };
    commitFromOtherClient(files, {"docs", "docs/deep", "docs/deep/er", "empty"});
    prepareWorker();
    ASSERT_EQ(worker->_remoteChanges.size(), 7u);
    EXPECT_EQ(worker->_downloadBasePath, "files");

    LogCapture log("Sync");
    LogCapture root("root");
    ASSERT_TRUE(worker->doDownloadFiles());
    for (const auto& file : files)
    {
        EXPECT_EQ(readFile(cached(file.path)), file.content) << file.path;
        EXPECT_EQ(modifiedOf(cached(file.path)), file.modified) << file.path;
    }
    EXPECT_EQ(log.count(Poco::Message::PRIO_TRACE, "Download OK: "), 3);
    // The server's own path style travels in the request.
    EXPECT_EQ(root.count(Poco::Message::PRIO_TRACE, "filepath=files%2Fdocs%2Freport.docx&"), 1) << root.all();
    EXPECT_EQ(worker->getSyncStatus().rfind("DL: (", 0), 0u);

    // The same list again: everything is in the cache, nothing is requested.
    const int requests = root.count(Poco::Message::PRIO_DEBUG, "Downloading file [");
    ASSERT_TRUE(worker->doDownloadFiles());
    EXPECT_EQ(root.count(Poco::Message::PRIO_DEBUG, "Downloading file ["), requests);
    EXPECT_EQ(log.count(Poco::Message::PRIO_TRACE, "Download Exists in cache: "), 3);

    // Applied in the order the end of the cycle uses: children before parents.
    auto records = worker->_remoteChanges;
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return asFSSyncRecord(a)->getFullPath() > asFSSyncRecord(b)->getFullPath();
    });
    for (const auto& record : records)
        ASSERT_TRUE(worker->applyRemoteChange(asFSSyncRecord(record)));
    for (const auto& file : files)
    {
        EXPECT_EQ(readFile(sync + "/" + file.path), file.content) << file.path;
        EXPECT_EQ(modifiedOf(sync + "/" + file.path), file.modified) << file.path;
    }
    EXPECT_TRUE(fs::is_directory(sync + "/empty"));
    EXPECT_EQ(worker->_changed, 3);
    EXPECT_EQ(temporaryFilesIn(sync), 0);
}

TEST_F(DownloadTest, ACutDownloadResumesFromWhatArrived)
{
    startServer();
    const std::string content = pattern(5000, 'A');
    commitFromOtherClient({{"big.bin", content, recordTimeAt(9)}}, {});
    // From now on the first two transfers are cut after 1000 bytes: the
    // download and its retry.
    server.setExtraArgs({"--fault-cut-after", "1000", "--fault-cut-times", "2"});
    std::string error;
    ASSERT_TRUE(server.restart(&error)) << error;
    prepareWorker();

    LogCapture log("Sync");
    // Failed twice: set aside for this cycle (told once, when the cycle ends),
    // the step itself goes on.
    EXPECT_TRUE(worker->doDownloadFiles());
    EXPECT_TRUE(log.has(Poco::Message::PRIO_ERROR, "Download FAILED: big.bin"));
    ASSERT_EQ(worker->_downloadFailed.size(), 1u);
    EXPECT_EQ(worker->_downloadFailed.begin()->second, "the download failed; will retry");
    std::string title, message, extra;
    EXPECT_FALSE(worker->getNotificationQueue().getNextItem(title, message, extra));
    EXPECT_EQ(fs::file_size(cached("big.bin")), 1000u);

    ASSERT_TRUE(worker->doDownloadFiles());
    EXPECT_TRUE(log.has(Poco::Message::PRIO_TRACE, "Checksum Matches, Resume Download from 1000"));
    EXPECT_TRUE(log.has(Poco::Message::PRIO_TRACE, "Resume Download OK: big.bin"));
    EXPECT_EQ(readFile(cached("big.bin")), content);
    EXPECT_EQ(modifiedOf(cached("big.bin")), recordTimeAt(9));
}

TEST_F(DownloadTest, ACachedFileThatDoesNotMatchIsDownloadedWhole)
{
    startServer();
    const std::string shortContent = pattern(5000, 'a');
    const std::string longContent = pattern(3000, 'k');
    commitFromOtherClient({{"short.bin", shortContent, recordTimeAt(1)},
                           {"long.bin", longContent, recordTimeAt(2)},
                           {"same.bin", pattern(2000, 'n'), recordTimeAt(3)}},
                          {});
    prepareWorker();
    // A partial file whose beginning is not the server's, one longer than the
    // record, and one of the right size that is an older version.
    makeFile(cached("short.bin"), pattern(1000, 'z'), recordTimeAt(0));
    makeFile(cached("long.bin"), longContent + "trailing bytes", recordTimeAt(0));
    makeFile(cached("same.bin"), pattern(2000, 'o'), recordTimeAt(0));

    LogCapture log("Sync");
    ASSERT_TRUE(worker->doDownloadFiles());
    EXPECT_EQ(readFile(cached("short.bin")), shortContent);
    EXPECT_EQ(readFile(cached("long.bin")), longContent);
    EXPECT_EQ(readFile(cached("same.bin")), pattern(2000, 'n'));
    EXPECT_EQ(log.count(Poco::Message::PRIO_TRACE, "GetRemote Checksum: "), 2);
    EXPECT_EQ(log.count(Poco::Message::PRIO_TRACE, "Checksum Matches"), 0);
    EXPECT_TRUE(log.has(Poco::Message::PRIO_TRACE, "Cached download is not the server's version: same.bin"));
    EXPECT_EQ(log.count(Poco::Message::PRIO_TRACE, "Download OK: "), 3);
}

TEST_F(DownloadTest, TheServerChecksumCoversTheFirstBytesOfTheCommittedFile)
{
    startServer();
    const std::string content = pattern(4096, '0');
    commitFromOtherClient({{"docs/a.bin", content, recordTimeAt(0)}}, {"docs"});
    prepareWorker();
    FSSyncRecordPtr record;
    for (const auto& change : worker->_remoteChanges)
    {
        if (asFSSyncRecord(change)->getFullPath() == "docs\\a.bin")
            record = asFSSyncRecord(change);
    }
    ASSERT_TRUE(record);

    std::string sum;
    ASSERT_TRUE(worker->getCheckSum(record, 100, sum, true));
    EXPECT_EQ(sum, Nobrel::Util::getDataCRC(content.data(), 100));
    // Longer than the file: the server has no checksum, and the login stands.
    std::string unchanged = "unchanged";
    EXPECT_FALSE(worker->getCheckSum(record, 5000, unchanged, true));
    EXPECT_EQ(unchanged, "unchanged");
    EXPECT_TRUE(worker->_authenticated);

    // A server that cannot be reached clears the login.
    server.stop();
    EXPECT_FALSE(worker->getCheckSum(record, 100, sum, true));
    EXPECT_FALSE(worker->_authenticated);
}

} // namespace
