// The download and upload steps against the real nobrel-server: another client
// commits files through the protocol; the steps, as client hostB, fetch them
// into the cache and apply them, or send their own.

#include "tests/engine/EngineTestSupport.h"

#include "engine/DownloadStep.h"
#include "engine/RemoteChangeApplier.h"
#include "engine/SendStep.h"
#include "engine/ServerChecksum.h"
#include "engine/ServerLock.h"
#include "engine/SyncProblems.h"

#include "local/FSSyncDB.h"
#include "local/SyncFolderMark.h"
#include "net/HttpSyncServer.h"
#include "net/NobrelConnector.h"
#include "tests/support/TestSettings.h"
#include "support/Util.h"
#include "tests/integration/ServerTestClient.h"
#include "tests/net/LogCapture.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/FaultySyncServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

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

    /// The steps' context, logged in as hostB, and the server's delta as the
    /// list of changes to fetch.
    void prepareClient()
    {
        sync = temp.file("sync");
        data = temp.file("data");
        fs::create_directories(sync);
        fs::create_directories(data);
        db = std::make_shared<FSSyncDB>();
        ASSERT_TRUE(db->openDB(data + "/syncclient.db", ""));
        ASSERT_TRUE(SyncFolderMark::write(sync, "folder-1"));
        context = std::make_unique<SyncContext>(files, sync, data, db, report);

        const Nobrel::SyncSettings settings =
            Nobrel::Test::settingsFrom({{"url", server.url()},  {"profile", "alice"},     {"password", "pw-alice"},
                                        {"hostname", "hostB"}, {"friendlyname", "PC-B"}, {"os", "NOBREL_LINUX"}});
        context->clientId = "hostB";
        context->friendlyName = "PC-B";
        auto connector = std::make_shared<Nobrel::NobrelConnector>(settings, false);
        ASSERT_TRUE(connector->Authenticate(false));
        context->server = std::make_shared<HttpSyncServer>(connector, "hostB", "PC-B", "NOBREL_LINUX");
        context->authenticated = true;
        fetchDelta();
    }

    void fetchDelta()
    {
        ServerTestClient self(server.host(), server.port(), "hostB", "PC-B");
        ASSERT_TRUE(self.login("alice", "pw-alice"));
        auto delta = self.getSyncDelta("");
        ASSERT_TRUE(delta);
        basePath = ServerTestClient::syncField(*delta, "DOWNLOADBASEPATH");
        changes.clear();
        for (const auto& record : ServerTestClient::payloadRecords(*delta))
            changes.push_back(record);
    }

    std::string cached(const std::string& path) const { return data + "/.nobrelcache/" + path; }

    FSSyncRecordPtr remoteChange(const std::string& path) const
    {
        std::string backslashes = path;
        std::replace(backslashes.begin(), backslashes.end(), '/', '\\');
        for (const auto& change : changes)
        {
            if (asFSSyncRecord(change)->getFullPath() == backslashes)
                return asFSSyncRecord(change);
        }
        return nullptr;
    }

    TempDir temp;
    FaultyFileSystem files; // the real one until a test makes a call fail
    ServerProcess server;
    std::string sync;
    std::string data;
    std::shared_ptr<FSSyncDB> db;
    RecordingReport report;
    std::unique_ptr<SyncContext> context;
    /// From the server's delta: where its files are, and the records to fetch.
    std::string basePath;
    std::vector<Nobrel::DataSync::DataSyncRecordPtr> changes;

    Downloads download() { return DownloadStep(*context, basePath).run(changes); }
};

class UploadTest : public DownloadTest
{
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
    prepareClient();
    ASSERT_EQ(changes.size(), 7u);
    EXPECT_EQ(basePath, "files");

    LogCapture log("Sync");
    LogCapture root("root");
    ASSERT_TRUE(download().ok);
    for (const auto& file : files)
    {
        EXPECT_EQ(readFile(cached(file.path)), file.content) << file.path;
        EXPECT_EQ(modifiedOf(cached(file.path)), file.modified) << file.path;
    }
    EXPECT_EQ(log.count(Poco::Message::PRIO_TRACE, "Download OK: "), 3);
    // The server's own path style travels in the request.
    EXPECT_EQ(root.count(Poco::Message::PRIO_TRACE, "filepath=files%2Fdocs%2Freport.docx&"), 1) << root.all();
    EXPECT_EQ(report.lastStatus().rfind("DL: (", 0), 0u);

    // The same list again: everything is in the cache, nothing is requested.
    const int requests = root.count(Poco::Message::PRIO_DEBUG, "Downloading file [");
    ASSERT_TRUE(download().ok);
    EXPECT_EQ(root.count(Poco::Message::PRIO_DEBUG, "Downloading file ["), requests);
    EXPECT_EQ(log.count(Poco::Message::PRIO_TRACE, "Download Exists in cache: "), 3);

    // Applied in the order the end of the cycle uses: children before parents.
    auto records = changes;
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return asFSSyncRecord(a)->getFullPath() > asFSSyncRecord(b)->getFullPath();
    });
    const std::vector<Nobrel::DataSync::DataSyncRecordPtr> nothingSent;
    RemoteChangeApplier applier(*context, nothingSent);
    for (const auto& record : records)
        ASSERT_TRUE(applier.applyRemoteChange(asFSSyncRecord(record)));
    for (const auto& file : files)
    {
        EXPECT_EQ(readFile(sync + "/" + file.path), file.content) << file.path;
        EXPECT_EQ(modifiedOf(sync + "/" + file.path), file.modified) << file.path;
    }
    EXPECT_TRUE(fs::is_directory(sync + "/empty"));
    EXPECT_EQ(applier.counts().changed, 3);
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
    prepareClient();

    LogCapture log("Sync");
    // Failed twice: set aside for this cycle (told once, when the cycle ends),
    // the step itself goes on.
    const Downloads first = download();
    EXPECT_TRUE(first.ok);
    EXPECT_TRUE(log.has(Poco::Message::PRIO_ERROR, "Download FAILED: big.bin"));
    ASSERT_EQ(first.failed.size(), 1u);
    EXPECT_EQ(first.failed.begin()->second, "the download failed; will retry");
    EXPECT_TRUE(report.notifications.empty());
    EXPECT_EQ(fs::file_size(cached("big.bin")), 1000u);

    ASSERT_TRUE(download().ok);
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
    prepareClient();
    // A partial file whose beginning is not the server's, one longer than the
    // record, and one of the right size that is an older version.
    makeFile(cached("short.bin"), pattern(1000, 'z'), recordTimeAt(0));
    makeFile(cached("long.bin"), longContent + "trailing bytes", recordTimeAt(0));
    makeFile(cached("same.bin"), pattern(2000, 'o'), recordTimeAt(0));

    LogCapture log("Sync");
    ASSERT_TRUE(download().ok);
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
    prepareClient();
    FSSyncRecordPtr record;
    for (const auto& change : changes)
    {
        if (asFSSyncRecord(change)->getFullPath() == "docs\\a.bin")
            record = asFSSyncRecord(change);
    }
    ASSERT_TRUE(record);

    ServerChecksum checksums(*context, basePath);
    std::string sum;
    ASSERT_TRUE(checksums.getCheckSum(record, 100, sum, true));
    EXPECT_EQ(sum, Nobrel::Util::getDataCRC(content.data(), 100));
    // Longer than the file: the server has no checksum, and the login stands.
    std::string unchanged = "unchanged";
    EXPECT_FALSE(checksums.getCheckSum(record, 5000, unchanged, true));
    EXPECT_EQ(unchanged, "unchanged");
    EXPECT_TRUE(context->authenticated);

    // A server that cannot be reached clears the login.
    server.stop();
    EXPECT_FALSE(checksums.getCheckSum(record, 100, sum, true));
    EXPECT_FALSE(context->authenticated);
}

TEST_F(DownloadTest, EachFailingFileOperationLeavesTheUsersFilesAndSetsTheDownloadAsideOrKeepsIt)
{
    using Op = FaultyFileSystem::Op;
    enum class After
    {
        Downloaded, ///< the cache holds the server's file
        Aside,      ///< set aside with the row's reason; the cache does not hold it
        StepEnded   ///< the step gave up before any file; nothing set aside
    };
    struct Row
    {
        std::vector<Op> fail;   // calls on a path containing pathPart fail
        const char* pathPart;
        int nth;                // which matching call fails (0: every one)
        const char* item;       // the file's path; its first component is the row's own folder
        std::function<void(const std::string& content)> arrange;
        After after;
        const char* reason;
    };
    auto none = [](const std::string&) {};
    auto cachedAs = [&](const char* item, std::function<std::string(const std::string&)> make) {
        return [this, item, make](const std::string& content) {
            makeFile(cached(item), make(content), recordTimeAt(0));
        };
    };
    auto beginning = [](const std::string& content) { return content.substr(0, 1000); };
    auto olderVersion = [](const std::string& content) { return std::string(content.size(), 'o'); };
    const std::vector<Row> rows = {
        // First: the cache itself does not exist yet.
        {{Op::CreateFolder}, "/.nobrelcache", 0, "first/a.bin", none, After::StepEnded, ""},
        {{Op::CreateFolder}, "/mkdir", 0, "mkdir/a.bin", none, After::Aside,
         "its download folder could not be made; will retry"},
        // A folder on the way into the cache that cannot be looked at may hide a
        // link: nothing is written there this time.
        {{Op::EntryInfo}, "/unseen", 0, "unseen/a.bin", none, After::Aside,
         "its folder in the cache could not be examined"},
        // A partial download that cannot be looked at is not resumed blindly (the
        // first look at its path is the check for links).
        {{Op::EntryInfo}, "/partial/a.bin", 2, "partial/a.bin", cachedAs("partial/a.bin", beginning),
         After::Downloaded, ""},
        // Nor one whose bytes cannot be read to compare.
        {{Op::OpenRead}, "/resume/a.bin", 0, "resume/a.bin", cachedAs("resume/a.bin", beginning), After::Downloaded,
         ""},
        // The finished download cannot be looked at (after the check for links):
        // its size is not known.
        {{Op::EntryInfo}, "/stat/a.bin", -2, "stat/a.bin", cachedAs("stat/a.bin", beginning), After::Aside,
         "the download did not have the file's size; will retry"},
        // An older version that cannot be removed is downloaded over.
        {{Op::Remove}, "/older/a.bin", 0, "older/a.bin", cachedAs("older/a.bin", olderVersion), After::Downloaded, ""},
        // Times and attributes are set again by the install.
        {{Op::SetModifiedTime}, "/time/a.bin", 0, "time/a.bin", none, After::Downloaded, ""},
        {{Op::SetExecutable}, "/exec/a.bin", 0, "exec/a.bin", none, After::Downloaded, ""},
    };

    startServer();
    std::vector<RemoteFile> remote;
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const std::string item = rows[i].item;
        remote.push_back({item, pattern(3000 + i, static_cast<char>('a' + i)), recordTimeAt(static_cast<int>(i))});
        folders.push_back(item.substr(0, item.find('/')));
    }
    commitFromOtherClient(remote, folders);
    prepareClient();
    ASSERT_TRUE(remoteChange("exec/a.bin"));
    remoteChange("exec/a.bin")->setAttribs("x");
    // The user's own files where the items go: a download never touches them.
    for (const std::string& folder : folders)
        makeFile(sync + "/" + folder + "/a.bin", "mine", recordTimeAt(-5));
    const auto before = snapshot(sync);
    const auto allChanges = changes;

    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const Row& row = rows[i];
        SCOPED_TRACE(row.item);
        const std::string& content = remote[i].content;
        changes = allChanges;
        const FSSyncRecordPtr record = remoteChange(row.item);
        ASSERT_TRUE(record);
        changes = {record};
        row.arrange(content);
        const int failuresBefore = files.failures();
        for (Op op : row.fail)
            files.failOn(op, row.pathPart, row.nth);

        LogCapture log("Sync");
        const Downloads downloads = download();
        const bool stepOk = downloads.ok;
        files.clear();

        EXPECT_GT(files.failures(), failuresBefore) << "no call failed";
        EXPECT_EQ(snapshot(sync), before);
        EXPECT_EQ(stepOk, row.after != After::StepEnded);
        const auto aside = downloads.failed.find(record->getId());
        switch (row.after)
        {
        case After::Downloaded:
            EXPECT_EQ(aside, downloads.failed.end());
            EXPECT_EQ(readFile(cached(row.item)), content);
            EXPECT_TRUE(log.has(Poco::Message::PRIO_TRACE, "Download OK: a.bin"));
            EXPECT_FALSE(log.has(Poco::Message::PRIO_TRACE, "Checksum Matches"));
            break;
        case After::Aside:
            ASSERT_NE(aside, downloads.failed.end());
            EXPECT_EQ(aside->second, row.reason);
            EXPECT_FALSE(fs::exists(cached(row.item)) && readFile(cached(row.item)) == content);
            break;
        case After::StepEnded:
            EXPECT_TRUE(downloads.failed.empty());
            EXPECT_TRUE(log.has(Poco::Message::PRIO_ERROR, "Failed creating sync cache directory!"));
            EXPECT_FALSE(fs::exists(cached(row.item)));
            break;
        }
    }

    // Every file set aside comes with the next cycle, nothing failing.
    changes = allChanges;
    const Downloads again = download();
    ASSERT_TRUE(again.ok);
    EXPECT_TRUE(again.failed.empty());
    for (const RemoteFile& file : remote)
        EXPECT_EQ(readFile(cached(file.path)), file.content) << file.path;
    EXPECT_EQ(snapshot(sync), before);
}

TEST_F(UploadTest, AFileThatCannotBeLookedAtOrReadIsSetAsideWithItsReasonAndTheRestIsSent)
{
    using Op = FaultyFileSystem::Op;
    struct Row
    {
        std::vector<Op> fail; // calls on the row's file fail
        int nth;              // which of them (0: every one)
        bool uploadFails;     // the server does not take the upload
        const char* folder;   // the row's own folder, holding a.txt and b.txt
        bool sent;            // a.txt reached the server (its commit still waits)
        const char* reason;   // why a.txt was set aside
    };
    const std::vector<Row> rows = {
        // Not seen at all: gone since the scan as far as the step can tell.
        {{Op::EntryInfo}, 1, false, "unseen", false, ""},
        {{Op::EntryInfo}, 2, false, "unchecked", false, "it changed while it was being sent; it goes again once it is complete"},
        {{Op::EntryInfo}, 3, false, "unconfirmed", true, "it changed while it was being sent; it goes again once it is complete"},
        {{Op::CanRead}, 0, true, "unreadable", false, "the file cannot be read; will retry"},
        {{}, 0, true, "refused", false, "the upload failed; will retry"},
    };

    startServer();
    prepareClient();
    auto faulty = std::make_shared<FaultySyncServer>(context->server);
    context->server = faulty;
    ServerLock lock(*context);
    ASSERT_TRUE(lock.take());
    SyncProblems problems(*context);
    SendStep sending(*context, problems, lock.uploadPath());
    const std::optional<Transaction> begun = sending.begin();
    ASSERT_TRUE(begun);
    auto recorded = [&](const std::string& path, const std::string& content) {
        makeFile(sync + "/" + path, content, recordTimeAt(7));
        return remoteRecord(path, 1, static_cast<std::int64_t>(content.size()), recordTimeAt(7), "PC-B", "hostB");
    };

    for (const Row& row : rows)
    {
        const std::string folder = row.folder;
        SCOPED_TRACE(folder);
        fs::create_directories(sync + "/" + folder);
        const FSSyncRecordPtr item = recorded(folder + "/a.txt", "item of " + folder);
        const FSSyncRecordPtr other = recorded(folder + "/b.txt", "the rest of " + folder);
        const auto before = snapshot(sync);
        Transaction transaction = *begun;
        transaction.sendList = {item, other};
        const int failuresBefore = files.failures();
        for (Op op : row.fail)
            files.failOn(op, "/" + folder + "/a.txt", row.nth);
        if (row.uploadFails)
            faulty->failOn(FaultySyncServer::Call::Upload, faulty->count(FaultySyncServer::Call::Upload) + 1,
                           {CallStatus::Failed, false, false, "not taken"});

        LogCapture log("Sync");
        Sent sent = sending.run(transaction);
        EXPECT_TRUE(sent.ok);
        files.clear();
        faulty->heal();

        EXPECT_EQ(files.failures() > failuresBefore, !row.fail.empty());
        EXPECT_EQ(snapshot(sync), before);
        ASSERT_EQ(sent.aside.count(item->getId()), 1u);
        EXPECT_EQ(sent.aside[item->getId()], row.reason);
        EXPECT_EQ(log.has(Poco::Message::PRIO_TRACE, "FS Upload OK: " + SyncContext::localPathOf(sync, item->getFullPath())),
                  row.sent);
        // The other file of the folder goes as ever.
        EXPECT_EQ(sent.aside.count(other->getId()), 0u);
        EXPECT_TRUE(log.has(Poco::Message::PRIO_TRACE, "FS Upload OK: " + SyncContext::localPathOf(sync, other->getFullPath())));
    }
    EXPECT_TRUE(lock.giveBack());
}

} // namespace
