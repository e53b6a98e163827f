// Records from a hostile server: whatever their paths and names say, nothing
// outside the sync folder and the download cache is created, changed or removed.
#include "tests/engine/EngineTestSupport.h"

#include "engine/ApplyStep.h"
#include "engine/DeltaStep.h"
#include "engine/DownloadStep.h"
#include "engine/RemoteChangeApplier.h"
#include "engine/SyncProblems.h"

#include "local/FSActivity.h"
#include "local/FSSyncDB.h"
#include "engine/RemotePathGuard.h"
#include "local/SyncFolderMark.h"
#include "net/SyncServer.h"
#include "platform/Platform.h"
#include "support/Util.h"
#include "tests/net/LogCapture.h"
#include "tests/support/TempDir.h"

#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

using namespace Nobrel::Sync;
using namespace Nobrel::Test;

namespace fs = std::filesystem;

namespace {

// Lays out sync, data and outside side by side in one temporary folder, so "..\outside" seen from
// the sync folder reaches real files whose loss or change a snapshot would show.
class HostileFixture : public ::testing::Test
{
public:
    void SetUp() override
    {
        sync = temp.file("sync");
        data = temp.file("data");
        outside = temp.file("outside");
        // Has to be the cache folder the engine steps use under data, or the downloads staged here
        // would go unnoticed and a record could fail for lack of its file.
        cache = data + "/.nobrelcache";
        for (const auto& folder : {sync, cache, outside})
            fs::create_directories(folder);
        makeFile(outside + "/victim.txt", "precious", recordTimeAt(0));
        // Seven bytes, the default size of a crafted record, so a size mismatch does not hide a
        // copy made through a link.
        makeFile(outside + "/secret.txt", "secret!", recordTimeAt(0));
        db = std::make_shared<FSSyncDB>();
        ASSERT_TRUE(db->openDB(data + "/syncclient.db", ""));
        ASSERT_TRUE(SyncFolderMark::write(sync, "folder-1"));
        context = std::make_unique<SyncContext>(Nobrel::Platform::Platform::instance().fileSystem(), sync, data, db,
                                                report);
        applier = std::make_unique<RemoteChangeApplier>(*context, nothingSent);
    }

    /// Everything below the test's folder except the database, which the error
    /// entries change.
    std::map<std::string, std::string> everything()
    {
        // The prefix also matches names that continue after ".db", so side files the database
        // keeps next to it are left out as well.
        auto entries = snapshot(temp.path());
        for (auto it = entries.begin(); it != entries.end();)
            it = it->first.rfind("data/syncclient.db", 0) == 0 ? entries.erase(it) : std::next(it);
        return entries;
    }

    std::vector<FSActivityPtr> activities()
    {
        std::vector<FSActivityPtr> entries;
        db->getActivities(entries);
        return entries;
    }

    /// A link for a case's stage; noted when the system makes none.
    void link(const std::string& target, const std::string& at)
    {
        if (!makeLink(target, at))
            noLinks = true;
    }

    // Members are destroyed in reverse order: the applier goes before the list and context it was
    // built from, and the temporary folder goes last, after the fixture has let go of the
    // database.
    TempDir temp;
    // A flag instead of a skip on the spot, because GTEST_SKIP only returns from the function it
    // stands in; the test body has to check this after the stage is set.
    bool noLinks = false;
    std::string sync;
    std::string data;
    std::string outside;
    std::string cache;
    std::shared_ptr<FSSyncDB> db;
    RecordingReport report;
    std::unique_ptr<SyncContext> context;
    std::vector<Nobrel::DataSync::DataSyncRecordPtr> nothingSent;
    std::unique_ptr<RemoteChangeApplier> applier;
};

/// One crafted record and what the disk holds when it arrives.
struct HostileCase
{
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    std::string fullPath;
    // Given separately from fullPath so that a case can make the two disagree.
    std::string parent;
    int type = 1;
    bool deleted = false;
    std::string friendly = "PC1";
    std::int64_t size = 7;
    /// Sets the stage (links, cached downloads, local files); gets the fixture.
    std::function<void(HostileFixture&)> arrange;
};

// Found by the test framework when it prints a parameter; it keeps raw paths, with their control
// characters, out of the test output.
void PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.name;
}

FSSyncRecordPtr craft(const HostileCase& c)
{
    // Unlike remoteRecord, nothing is converted or derived here except the name: the path and
    // parent go into the record exactly as the case gives them. "docs/../../outside/x.txt" has no
    // backslash, so all of it becomes the name.
    const std::size_t slash = c.fullPath.rfind('\\');
    const std::string name = slash == std::string::npos ? c.fullPath : c.fullPath.substr(slash + 1);
    auto record = std::make_shared<FSSyncRecord>(Nobrel::Util::createUUIDFromString(c.fullPath), c.type, name,
                                                 c.parent, c.fullPath, c.size, recordTimeAt(60), "", "", c.friendly);
    record->setCreated(1, "evil");
    record->setUpdated(1, "evil");
    record->setDeleted(c.deleted);
    return record;
}

// A case without a stage must be one that its text alone condemns, since
// OneBadRecordDoesNotStopTheRest applies those with nothing arranged and expects each to be
// refused. Cases that depend on a link need a stage.
std::vector<HostileCase> hostileCases()
{
    // The staged download has the size (7) and time (60 seconds) of the crafted record, so a
    // missing or different download cannot be the reason the record is not applied.
    auto cached = [](const std::string& relative) {
        return [relative](HostileFixture& f) {
            // A name the system reads as a drive ("C:x.txt" on Windows) cannot be staged.
            if (!fs::path(relative).has_root_name())
                makeFile(f.cache + "/" + relative, "payload", recordTimeAt(60));
        };
    };
    auto linkDocsToOutside = [](HostileFixture& f) { f.link(f.outside, f.sync + "/docs"); };
    auto storedVictim = [](HostileFixture& f) {
        // The store knows the victim as synced, so only the path check stands in the way.
        auto stored = remoteRecord("..\\outside\\victim.txt", 1, 8, recordTimeAt(0));
        f.db->insertObject(*stored);
    };

    std::vector<HostileCase> cases;
    auto add = [&](HostileCase c) { cases.push_back(std::move(c)); };

    add({"DotDotFile", "..\\outside\\x.txt", "..\\outside", 1, false, "PC1", 7, {}});
    add({"DotDotDelete", "..\\outside\\victim.txt", "..\\outside", 1, true, "PC1", 8, storedVictim});
    // Goes into "a", up to the sync folder, up again to the temporary folder, and from there to
    // outside, so looking only at the first component would miss it.
    add({"NestedDotDotFolder", "a\\..\\..\\outside\\made", "a\\..\\..\\outside", 0, false, "PC1", 0, {}});
    add({"AbsoluteBackslash", "\\tmp\\x.txt", "\\tmp", 1, false, "PC1", 7, {}});
    add({"AbsoluteSlash", "/tmp/x.txt", "", 1, false, "PC1", 7, {}});
    add({"DriveRelative", "C:x.txt", "", 1, false, "PC1", 7, cached("C:x.txt")});
    add({"DriveFolder", "C:\\x.txt", "C:", 1, false, "PC1", 7, {}});
    // The explicit length keeps all seven bytes; built from the literal alone, the string would
    // end at the zero byte and be just "a".
    add({"Nul", std::string("a\0b.txt", 7), "", 1, false, "PC1", 7, {}});
    add({"ControlCharacter", "a\nb.txt", "", 1, false, "PC1", 7, cached("a\nb.txt")});
    add({"SlashInComponent", "docs/../../outside/x.txt", "", 1, false, "PC1", 7, {}});
    add({"EmptyPath", "", "", 1, false, "PC1", 7, {}});
    add({"DotComponent", ".\\x.txt", ".", 1, false, "PC1", 7, {}});
    // The parent "docs\" agrees with the path up to its last separator, which leaves the empty
    // component between the two separators as what is wrong.
    add({"DoubledSeparator", "docs\\\\x.txt", "docs\\", 1, false, "PC1", 7, {}});
    // The path is harmless here and only the parent climbs out, so both fields have to be checked.
    add({"DotDotParent", "docs\\x.txt", "..", 1, false, "PC1", 7, {}});
    add({"ParentNotOfPath", "docs\\x.txt", "other", 1, false, "PC1", 7, cached("docs/x.txt")});
    add({"FriendlyWithSlash", "report.txt", "", 1, false, "x/../../../outside/evil", 7,
         [](HostileFixture& f) {
             // A changed local file makes it a conflict, where the name is used.
             makeFile(f.sync + "/report.txt", "local edit", recordTimeAt(0));
             // Together with the older local edit, this newer download gives the record two
             // versions to reconcile.
             makeFile(f.cache + "/report.txt", "payload", recordTimeAt(60));
             // Makes the part before the first slash exist as a folder, for systems that resolve
             // ".." only through folders that are really there.
             fs::create_directories(f.sync + "/report(Conflict_x");
         }});
    add({"FriendlyWithControl", "report.txt", "", 1, false, "PC\r\n1", 7, cached("report.txt")});
    // From here to the end of the list the text of each record is harmless, and only a link on
    // disk leads it outside. These paths make up the expected set in
    // UnsafeRecordsAreRefusedOnceWhenTheDeltaIsReadAndNeverFetched, so a case added here must be
    // added there too.
    add({"LinkInSyncFolder", "docs\\x.txt", "docs", 1, false, "PC1", 7,
         [=](HostileFixture& f) {
             // The helper is captured by value because the stage is set long after hostileCases
             // has returned.
             linkDocsToOutside(f);
             makeFile(f.cache + "/docs/x.txt", "payload", recordTimeAt(60));
         }});
    add({"LinkAsTarget", "victim.txt", "", 1, false, "PC1", 7,
         [](HostileFixture& f) {
             f.link(f.outside + "/victim.txt", f.sync + "/victim.txt");
             makeFile(f.cache + "/victim.txt", "payload", recordTimeAt(60));
         }});
    add({"FolderThroughLink", "docs\\made", "docs", 0, false, "PC1", 0, linkDocsToOutside});
    add({"DeleteThroughLink", "docs\\victim.txt", "docs", 1, true, "PC1", 8, [=](HostileFixture& f) {
             linkDocsToOutside(f);
             // With the file known to the store at its real size of 8 bytes, the deletion looks
             // ordinary and the link is what must stop it.
             auto stored = remoteRecord("docs\\victim.txt", 1, 8, recordTimeAt(0));
             f.db->insertObject(*stored);
         }});
    // Here the link itself is the target. The snapshot lists links, so removing it would fail the
    // test even if nothing behind it were touched.
    add({"DeleteTheLinkedFolder", "docs", "", 0, true, "PC1", 0, linkDocsToOutside});
    // Nothing is staged as a download: "docs\secret.txt" in the cache resolves to the file
    // outside, and following the link would bring its content into the sync folder.
    add({"LinkInCache", "docs\\secret.txt", "docs", 1, false, "PC1", 7,
         [](HostileFixture& f) { f.link(f.outside, f.cache + "/docs"); }});
    add({"CacheIsALink", "secret.txt", "", 1, false, "PC1", 7,
         [](HostileFixture& f) {
             // Works because the cache is still empty at this point; remove does not take a folder
             // with entries.
             fs::remove(f.cache);
             f.link(f.outside, f.cache);
         }});
    return cases;
}

/// A server that sends the given records as its delta and has no file to
/// give; it notes what it is asked for. The real server never sends such
/// paths, so they are scripted here.
class ScriptedDeltaServer : public SyncServer
{
public:
    explicit ScriptedDeltaServer(std::vector<FSSyncRecordPtr> records) : _records(std::move(records)) {}

    LoginState loginState() const override { return LoginState{true, false}; }
    LoginState login() override { return loginState(); }
    LockResult lock() override { return LockResult(); }
    CallResult unlock() override { return CallResult(); }
    std::unique_ptr<LockRefresher> lockRefresher() override { return nullptr; }
    // Answers with the same records whatever status it is asked about. The protocol version is the
    // client's own and the base path is a plain relative one, so what gets refused depends on the
    // records.
    DeltaResult delta(const std::string&) override
    {
        DeltaResult answer;
        answer.status = CallStatus::Done;
        answer.localStatus = answer.remoteStatus = "evil=1";
        answer.remotePeer = "SYNCSERVER";
        answer.downloadBasePath = "files";
        answer.protocolVersion = kSyncProtocolVersion;
        answer.records = _records;
        return answer;
    }
    BeginResult beginTransaction() override { return BeginResult(); }
    CallResult endTransaction(const EndTransactionRequest&) override { return CallResult(); }
    ChecksumResult checksum(const ServerFile& file, std::int64_t) override
    {
        // Noted here as well as in download, so a path counts as asked for whichever of the two
        // calls comes first.
        fetched.push_back(file.path);
        return ChecksumResult();
    }
    CallResult download(const ServerFile& file, const std::string&, const std::string&, std::int64_t,
                        std::int64_t) override
    {
        fetched.push_back(file.path);
        return CallResult();
    }
    UploadResult upload(const std::string&, const std::string&, const std::string&, std::int64_t) override
    {
        return UploadResult();
    }
    CallResult skipUpload(const std::string&, std::int64_t) override { return CallResult(); }

    std::vector<std::string> fetched;

private:
    std::vector<FSSyncRecordPtr> _records;
};

class HostileRecordTest : public HostileFixture, public ::testing::WithParamInterface<HostileCase>
{
};

TEST_P(HostileRecordTest, IsRefusedWithAnErrorEntryAndTouchesNothing)
{
    const HostileCase& c = GetParam();
    // Runs after SetUp, so the stage can use the folders and the open database, and before the
    // snapshot, so what it makes counts as already there.
    if (c.arrange)
        c.arrange(*this);
    if (noLinks)
        GTEST_SKIP() << "the system makes no links here";
    const auto before = everything();
    LogCapture log("Sync");

    // Refused, and the walk goes on.
    EXPECT_TRUE(applier->applyRemoteChange(craft(c)));

    EXPECT_EQ(everything(), before);
    // Exactly one line: a refusal reported twice would fail as surely as a silent one.
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "FS Sync Rejected. Unsafe path or name: "), 1) << log.all();
    auto entries = activities();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->getType(), FSActivity::TYPE_ERROR);
    // The counts are not negative, so a sum of zero means the record was not counted as changed,
    // conflicting or removed.
    EXPECT_EQ(applier->counts().changed + applier->counts().conflicts + applier->counts().removed, 0);
    // No control character reaches the log or the activity list.
    for (const auto& line : log.lines())
        for (unsigned char ch : line.text)
            EXPECT_GE(ch, 0x20) << line.text;
    // Bytes are read as unsigned so that UTF-8 text, whose bytes can be 0x80 and above, is not
    // taken for negative values below 0x20.
    for (unsigned char ch : entries[0]->getMessage() + entries[0]->getFriendly())
        EXPECT_GE(ch, 0x20);
}

INSTANTIATE_TEST_SUITE_P(Paths, HostileRecordTest, ::testing::ValuesIn(hostileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileFixture, OneBadRecordDoesNotStopTheRest)
{
    makeFile(cache + "/good.txt", "welcome", recordTimeAt(60));
    std::vector<FSSyncRecordPtr> records;
    for (const HostileCase& c : hostileCases())
    {
        // Staged cases are left out because without their links some of them would be ordinary
        // records and not be refused.
        if (!c.arrange)
            records.push_back(craft(c));
    }
    // Placed last, so it is reached only if the applier keeps working after all the refusals.
    records.push_back(remoteRecord("good.txt", 1, 7, recordTimeAt(60)));

    const auto outsideBefore = snapshot(outside);
    for (const auto& record : records)
        EXPECT_TRUE(applier->applyRemoteChange(record));
    EXPECT_EQ(readFile(sync + "/good.txt"), "welcome");
    EXPECT_EQ(applier->counts().changed, 1);
    EXPECT_EQ(snapshot(outside), outsideBefore);
    // One entry per record: eleven cases have no stage and leave an error each, and the good file
    // adds its own entry, twelve in all.
    EXPECT_EQ(activities().size(), records.size());
}

TEST_F(HostileFixture, UnsafeRecordsAreRefusedOnceWhenTheDeltaIsReadAndNeverFetched)
{
    // Every crafted record arrives in one delta; the stage is set for none of
    // them but the link in the cache.
    std::vector<FSSyncRecordPtr> records;
    std::set<std::string> safeText;
    for (const HostileCase& c : hostileCases())
    {
        records.push_back(craft(c));
        // Sorts the cases with the same check that the delta step is expected to apply, and the
        // fixed set below keeps that check from quietly becoming looser or stricter.
        if (RemotePathGuard::isSafeRecord(*records.back()))
            safeText.insert(c.fullPath);
    }
    // Only the cases that need the disk to be hostile pass the text check.
    EXPECT_EQ(safeText, (std::set<std::string>{"docs\\x.txt", "victim.txt", "docs\\made", "docs\\victim.txt", "docs",
                                               "docs\\secret.txt", "secret.txt"}));
    auto server = std::make_shared<ScriptedDeltaServer>(records);
    context->server = server;
    // Set directly, so the steps run without a login first.
    context->authenticated = true;
    if (!makeLink(outside, cache + "/docs"))
    GTEST_SKIP() << "the system makes no links here";
    const auto before = everything();
    LogCapture log("Sync");

    SyncProblems problems(*context);
    const Delta delta = DeltaStep(*context, problems).run();
    ASSERT_TRUE(delta.hasWork);
    // The count matters because "docs\x.txt" is also the path of two refused cases, with a wrong
    // parent. Looking up paths alone, as the loop below does, would not notice if those got
    // through.
    ASSERT_EQ(delta.records.size(), safeText.size());
    for (const auto& change : delta.records)
        EXPECT_EQ(safeText.count(asFSSyncRecord(change)->getFullPath()), 1u);
    // With 24 cases and 7 passing the text check, 17 must be refused, each with one log line and
    // one error entry.
    const int refused = static_cast<int>(records.size() - safeText.size());
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "FS Sync Rejected. Unsafe path or name: "), refused);
    auto entries = activities();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(refused));
    for (const auto& entry : entries)
        EXPECT_EQ(entry->getType(), FSActivity::TYPE_ERROR);

    // The download step asks only for what passed, and refuses what lies
    // below the linked cache folder.
    DownloadStep(*context, delta.downloadBasePath).run(delta.records);
    // Without this, the loop below would pass even if the step had asked for nothing.
    EXPECT_FALSE(server->fetched.empty());
    for (const std::string& path : server->fetched)
        EXPECT_EQ(safeText.count(path), 1u) << path;
    // The two are "docs\x.txt" and "docs\secret.txt", the files below the linked folder. The other
    // records under "docs" are folders or a deletion and need no download, while "victim.txt" and
    // "secret.txt" lie outside the link and are asked for.
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "FS Refused download of unsafe path: "), 2);
    EXPECT_EQ(everything(), before);
}

TEST_F(HostileFixture, RecordsRefusedWithTheDeltaNeverReachTheStore)
{
    std::vector<FSSyncRecordPtr> records;
    for (const HostileCase& c : hostileCases())
    {
        FSSyncRecordPtr record = craft(c);
        if (!RemotePathGuard::isSafeRecord(*record))
            records.push_back(record);
    }
    // A folder needs no download, so the whole cycle can succeed although the scripted server has
    // no file to give.
    FSSyncRecordPtr kept = remoteRecord("kept", 0, 0, recordTimeAt(60), "PC1", "evil");
    records.push_back(kept);
    context->server = std::make_shared<ScriptedDeltaServer>(records);
    context->authenticated = true;
    const auto outsideBefore = snapshot(outside);

    SyncProblems problems(*context);
    const Delta delta = DeltaStep(*context, problems).run();
    ASSERT_TRUE(delta.hasWork);
    // Only the folder is left, so whatever reaches the store afterwards comes from this one
    // record.
    ASSERT_EQ(delta.records.size(), 1u);
    const Downloads downloads = DownloadStep(*context, delta.downloadBasePath).run(delta.records);
    ASSERT_TRUE(downloads.ok);
    ASSERT_TRUE(ApplyStep(*context, problems, delta, downloads).run().ok);
    EXPECT_TRUE(fs::is_directory(sync + "/kept"));
    EXPECT_TRUE(db->getRecordByPath("kept"));
    for (const auto& record : records)
    {
        // The empty path is passed over because it names no entry to look up. The kept record is
        // recognised by its pointer, as the same object was handed to the server.
        if (record != kept && !record->getFullPath().empty())
        {
            // Printed through printable because some of these paths hold zero bytes or line
            // breaks.
            EXPECT_FALSE(db->getRecordByPath(record->getFullPath())) << Nobrel::Util::printable(record->getFullPath());
        }
    }
    EXPECT_EQ(snapshot(outside), outsideBefore);
}

// Covers the two places the download step depends on besides the records: the base path the server
// names and the local cache folder. The one record is harmless, so each refusal must come from
// them.
TEST_F(HostileFixture, TheDownloadStepRefusesAnUnsafeBasePathOrCache)
{
    const std::vector<Nobrel::DataSync::DataSyncRecordPtr> records = {remoteRecord("a.txt", 1, 7, recordTimeAt(60))};
    // Climbing, climbing after a plain start, absolute, with a drive, and with a zero byte. The
    // length 6 keeps the text after that byte, without which "fi" would be a valid base.
    for (const std::string& base :
         std::vector<std::string>{"..", "files/../..", "/srv/files", "C:\\files", std::string("fi\0les", 6)})
    {
        SCOPED_TRACE(base);
        EXPECT_FALSE(DownloadStep(*context, base).run(records).ok);
    }

    fs::remove(cache);
    if (!makeLink(outside, cache))
    GTEST_SKIP() << "the system makes no links here";
    const auto before = everything();
    LogCapture log("Sync");
    // Uses a plain base path, which leaves the linked cache as the reason to fail.
    EXPECT_FALSE(DownloadStep(*context, "files").run(records).ok);
    EXPECT_TRUE(log.has(Poco::Message::PRIO_ERROR, "Failed creating sync cache directory!"));
    EXPECT_EQ(everything(), before);
}

} // namespace

TEST_F(HostileFixture, RefusedRecordIsNotSavedAsIfItWereOnDisk)
{
    // A legitimate path blocked by a planted link: were the record saved, the
    // next scan would find its file missing and send a deletion to every client.
    if (!makeLink(outside, sync + "/docs"))
    GTEST_SKIP() << "the system makes no links here";
    // The download is present in a real cache folder, so the link in the sync folder is what
    // blocks this record.
    makeFile(cache + "/docs/x.txt", "payload", recordTimeAt(60));
    makeFile(cache + "/good.txt", "welcome", recordTimeAt(60));
    auto blocked = remoteRecord("docs\\x.txt", 1, 7, recordTimeAt(60), "PC1", "SYNCSERVER");
    auto good = remoteRecord("good.txt", 1, 7, recordTimeAt(60), "PC1", "SYNCSERVER");
    Delta delta;
    // The delta is filled by hand and skips the delta step, so the apply step has to find the
    // blocked path itself. The blocked record comes first to show that the next one is still
    // applied.
    delta.records = {blocked, good};
    delta.localStatus = "SYNCSERVER=1";
    delta.remoteStatus = "SYNCSERVER=1";
    delta.remotePeer = "SYNCSERVER";
    SyncProblems problems(*context);

    // A refused record does not fail the step, so the rest of the cycle is still completed and
    // stored.
    ASSERT_TRUE(ApplyStep(*context, problems, delta, Downloads()).run().ok);
    EXPECT_EQ(readFile(sync + "/good.txt"), "welcome");
    EXPECT_TRUE(db->getRecordByPath("good.txt"));
    // Absent from the store as well as from the disk, so the two agree and a later scan has no
    // deletion to report.
    EXPECT_FALSE(db->getRecordByPath("docs\\x.txt"));
    EXPECT_FALSE(fs::exists(outside + "/x.txt"));
}
