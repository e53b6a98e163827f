/*
 * Checks which paths, names and records from a remote side are accepted and which are refused. The
 * string tests run tables of input and verdict through static checks and touch no disk, and the
 * record test combines such checks on one sync record. The last test builds a real folder tree
 * with links and an injected failure, then asks whether a path below a root passes through a link.
 * Remote paths are written with backslashes there, local ones with forward slashes.
 */
#include "engine/RemotePathGuard.h"

#include "local/FSSyncRecord.h"

#include "tests/engine/EngineTestSupport.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

using Nobrel::Sync::RemotePathGuard;
using Nobrel::Test::FaultyFileSystem;
using Nobrel::Test::makeLink;
using Nobrel::Test::TempDir;

namespace fs = std::filesystem;

namespace {

// One row of the string tables. The path field also carries bare names and base paths, and it is a
// std::string so that a row can hold an embedded NUL.
struct PathCase
{
    std::string path;
    bool safe;
};

TEST(RemotePathGuardTest, RelativePathsStayBelowTheRoot)
{
    // Length is tested on both sides of its limit: 255 bytes in one component pass, 256 do not. A
    // letter and a colon are refused at the start of a later component too, as in "a\\C:x", while
    // "1:x" passes because a digit names no drive. The NUL row gives its length explicitly, since
    // otherwise the string would end after "a" and be a valid path.
    const std::vector<PathCase> cases = {
        {"a", true},
        {"docs\\report.docx", true},
        {"a b\\.hidden\\x..y", true},
        {"caf\xC3\xA9\\\xE2\x82\xAC.txt", true},
        {std::string(255, 'n'), true},
        {std::string(256, 'n'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"..\\x", false},
        {"a\\..\\..\\x", false},
        {"a\\.\\x", false},
        {"\\etc\\passwd", false},
        {"a\\", false},
        {"a\\\\b", false},
        {"/etc/passwd", false},
        {"a/b", false},
        {"C:", false},
        {"C:x", false},
        {"z:\\x", false},
        {"a\\C:x", false},
        {"1:x", true},
        {std::string("a\0b", 3), false},
        {"a\nb", false},
        {"a\x7F", false},
        {"a\tb", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RemotePathGuard::isSafeRelativePath(c.path), c.safe) << "[" << c.path << "]";

    // A parent may be empty (an item in the root), a full path never.
    EXPECT_TRUE(RemotePathGuard::isSafeRelativePath("", true));
    // The second argument excuses only the empty string; ".." is refused with it as well.
    EXPECT_FALSE(RemotePathGuard::isSafeRelativePath("..", true));
}

TEST(RemotePathGuardTest, NamesInsideAFileNameStartNoNewComponent)
{
    // An empty name and ".." pass here, although both fail as paths, because such a text is only a
    // piece of a longer file name. Separators, a drive prefix, control characters and 256 bytes
    // are still refused.
    const std::vector<PathCase> cases = {
        {"PC1", true},        {"", true},          {"Anna's laptop", true}, {"..", true},
        {"a/b", false},       {"a\\b", false},     {"C:", false},           {std::string("a\0", 2), false},
        {"a\r\nb", false},    {std::string(256, 'n'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RemotePathGuard::isSafeName(c.path), c.safe) << "[" << c.path << "]";
}

TEST(RemotePathGuardTest, TheBasePathTakesEitherSeparator)
{
    // Accepting both separators relaxes nothing else: a leading separator, "..", an empty
    // component, a drive and a line break are each refused.
    const std::vector<PathCase> cases = {
        {"", true},           {"files", true},        {"files/sync", true}, {"files\\sync", true},
        {"/files", false},    {"\\files", false},     {"files/..", false},  {"files//x", false},
        {"C:\\files", false}, {"files\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RemotePathGuard::isSafeBasePath(c.path), c.safe) << "[" << c.path << "]";
}

TEST(RemotePathGuardTest, ARecordsPathParentAndDeviceNameAreCheckedTogether)
{
    // The parent has to be the full path without its last component: "docs\\a.txt" goes with
    // "docs" and with neither "other" nor an empty parent, which fits only an item in the root
    // such as "a.txt".
    const struct
    {
        const char* name;
        std::string fullPath;
        std::string parent;
        int type;
        bool deleted;
        std::string friendly;
        bool safe;
    } cases[] = {
        {"file", "docs\\a.txt", "docs", 1, false, "PC1", true},
        {"file in the root", "a.txt", "", 1, false, "PC1", true},
        {"folder", "docs", "", 0, false, "PC1", true},
        {"unsafe path", "..\\a.txt", "..", 1, false, "PC1", false},
        {"unsafe parent", "docs\\a.txt", "..", 1, false, "PC1", false},
        {"parent of another path", "docs\\a.txt", "other", 1, false, "PC1", false},
        {"no parent given", "docs\\a.txt", "", 1, false, "PC1", false},
        {"device name that starts a component", "a.txt", "", 1, false, "x/../y", false},
        // A device name only ever makes a conflict copy's name, which a folder
        // or a deletion never has.
        {"device name of a folder", "docs", "", 0, false, "x/../y", true},
        {"device name of a deletion", "a.txt", "", 1, true, "x/../y", true},
        {"deletion of an unsafe path", "..\\a.txt", "..", 1, true, "PC1", false},
    };
    for (const auto& c : cases)
    {
        Nobrel::Sync::FSSyncRecord record(Poco::UUID(), c.type, "n", c.parent, c.fullPath, 1, 0, "", "", c.friendly);
        // The flag has to be set before the check because it decides whether the device name
        // counts: "x/../y" makes a live file unsafe but not its deletion.
        record.setDeleted(c.deleted);
        EXPECT_EQ(RemotePathGuard::isSafeRecord(record), c.safe) << c.name;
    }
}

TEST(RemotePathGuardTest, NoComponentBelowTheRootMayBeALink)
{
    using LinkCheck = RemotePathGuard::LinkCheck;
    TempDir temp;
    const std::string root = temp.file("root");
    fs::create_directories(root + "/real/deeper");
    fs::create_directories(root + "/unseen/inner");
    // This folder lies beside the root, so a link to it from inside would lead out of the synced
    // tree.
    fs::create_directories(temp.file("elsewhere"));
    // Where the system makes no links, only the rows without one are left.
    const bool links = makeLink(temp.file("elsewhere"), root + "/real/linked") &&
                       makeLink(temp.file("elsewhere/file"), root + "/file-link") &&
                       makeLink(root, temp.file("root-link"));
    // A folder that cannot be looked at is neither missing nor known to be no link.
    FaultyFileSystem files;
    files.failOn(FaultyFileSystem::Op::EntryInfo, "/unseen");

    // The root is part of each row because the last row starts from a link instead of the plain
    // folder.
    struct Case
    {
        std::string root;
        std::string path;
        LinkCheck expected;
    };
    // A missing component counts as no link, so a path that is yet to be created passes. The row
    // with ".." shows that this check does not judge the path's form: it follows the step out of
    // the root and reports the link it meets there.
    const std::vector<Case> cases = {
        {root, "real\\deeper\\new.txt", LinkCheck::NoLink},
        {root, "missing\\x", LinkCheck::NoLink},
        {root, "", LinkCheck::NoLink},
        {root, "real\\linked\\x", LinkCheck::Link},
        {root, "real\\linked", LinkCheck::Link},
        {root, "file-link", LinkCheck::Link},
        {root, "..\\root-link\\x", LinkCheck::Link},
        {root, "unseen\\inner\\a.txt", LinkCheck::CannotTell},
        // The root itself may be a link: the user chose it.
        {temp.file("root-link"), "real\\deeper", LinkCheck::NoLink},
    };
    for (const Case& c : cases)
    {
        // Without links, four rows remain: the existing folder, the missing one, the empty path
        // and the folder that cannot be looked at.
        if (!links && (c.expected == LinkCheck::Link || c.root != root))
            continue;
        SCOPED_TRACE(c.path);
        EXPECT_EQ(RemotePathGuard::linksBelow(files, c.root, c.path), c.expected);
        // The yes/no form folds three answers into two, and CannotTell becomes false: a folder
        // that cannot be examined is treated like one with a link in it.
        EXPECT_EQ(RemotePathGuard::noLinkBelow(files, c.root, c.path), c.expected == LinkCheck::NoLink);
    }
}

} // namespace
