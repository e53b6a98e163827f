/*
 * Checks the Util helpers and Exception by comparing their results with fixed expected values.
 * Most tests walk a table of inputs through one helper and print the input on failure, so a new
 * case is usually just one more row. The permission and file checksum tests work on real files in
 * a TempDir. A few helpers depend on process-wide state: the installed Platform, the working
 * directory and the TZ variable. Tests that change it limit the change to a scope or undo it
 * themselves, because later tests run in the same process.
 */
#include "platform/LinuxPlatform.h"
#include "support/Exception.h"
#include "support/Util.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <Poco/DateTime.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

using namespace Nobrel;
using Nobrel::Test::ScopedEnv;
using Nobrel::Test::TempDir;

namespace {

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type bits: a regular file with st_mode 0100644 gives 0644.
mode_t modeOf(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The same seed gives the same bytes on every run, since the standard fixes the mt19937 sequence.
// A failure with this data can therefore be repeated.
std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(rng() & 0xff);
    return bytes;
}

} // namespace

// --- names -----------------------------------------------------------------

TEST(UtilIsAllowedFile, RefusesWhatNoClientCanHold)
{
    struct Case
    {
        // A std::string and not a char pointer, so that a row can hold an embedded NUL. The bare
        // literal "a\0b" would end after the "a" and become an allowed name.
        std::string name;
        bool allowed;
    };
    // Device names are refused in any letter case, and what counts is the part before the first
    // dot: "com1.tar.gz" is refused for "com1", while "my.con" passes because its first part is
    // "my". A blank before that dot does not hide the name, as "NUL .txt" shows. Only the whole
    // part matters, so "CONSOLE" and "COM10" pass. The last two rows pin the length limit at 255.
    const Case cases[] = {
        {"report.docx", true},
        {".hidden", true},
        {"a", true},
        {"name with blanks.txt", true},
        {"Grüße.txt", true},
        {"CONSOLE", true},
        {"COM10", true},
        {"LPT0", true},
        {"xCON", true},
        {"CONx.txt", true},
        {"my.con", true},
        {"", false},
        {".", false},
        {"..", false},
        {"...", false},
        {"a/b", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {"tab\there", false},
        {"line\nbreak", false},
        {"del\x7f", false},
        {"a<b", false},
        {"a>b", false},
        {"a:b", false},
        {"a\"b", false},
        {"a|b", false},
        {"a?b", false},
        {"a*b", false},
        {"trailing.", false},
        {"trailing ", false},
        {"CON", false},
        {"con", false},
        {"Con", false},
        {"PRN", false},
        {"aux", false},
        {"NUL", false},
        {"CON.txt", false},
        {"com1.tar.gz", false},
        {"COM9", false},
        {"lpt1", false},
        {"LPT9.log", false},
        {"NUL .txt", false},
        {std::string(255, 'x'), true},
        {std::string(256, 'x'), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Util::isAllowedFile(c.name), c.allowed) << '"' << c.name << '"';
}

// --- versions --------------------------------------------------------------

TEST(UtilCompareVersions, NumericComponentByComponent)
{
    struct Case
    {
        std::string installed;
        std::string offered;
        // True only if the offered version is strictly later; equal versions give false, whatever
        // their spelling.
        bool newer;
    };
    const Case cases[] = {
        {"3.66.0", "3.66.1", true},
        {"3.66.1", "3.66.0", false},
        {"3.66.0", "3.66.0", false},
        {"3.9", "3.10", true},      // as numbers, not as text
        {"3.10", "3.9", false},
        {"3.66", "3.66.0", false},  // missing components count as 0
        {"3.66", "3.66.0.1", true},
        {"3.66.0.1", "3.66", false},
        {"3.066", "3.66", false},   // leading zeros do not matter
        {"3.66b", "3.66", false},   // leading digits are the value
        {"3.66", "3.67rc1", true},
        {"3.x", "3.0", false},      // no digits counts as 0
        {"", "1", true},
        {"1", "", false},
        {"", "", false},
        {" 3.66.0\n", "3.66.1", true},
        {"1.99999999999999999999", "1.100000000000000000000", true}, // beyond 64 bits
    };
    for (const Case& c : cases)
        EXPECT_EQ(Util::compareVersions(c.installed, c.offered, true), c.newer)
            << '"' << c.installed << "\" -> \"" << c.offered << '"';
}

TEST(UtilCompareVersions, TextComponents)
{
    EXPECT_FALSE(Util::compareVersions("3.9", "3.10", false)); // "10" sorts before "9"
    EXPECT_TRUE(Util::compareVersions("3.10", "3.9", false));
    EXPECT_TRUE(Util::compareVersions("1.a", "1.b", false));
    EXPECT_FALSE(Util::compareVersions("1.b", "1.b", false));
    // Here a missing component sorts before "0", so the longer version is newer. In numeric mode
    // the same pair would be equal.
    EXPECT_TRUE(Util::compareVersions("1", "1.0", false));
}

// --- paths -----------------------------------------------------------------

TEST(UtilSplitFolder, LastComponentAndParent)
{
    struct Case
    {
        std::string path;
        std::string last;
        std::string parent;
    };
    // Either separator ends a component, and the rightmost one decides the split. Trailing
    // separators are dropped first, so "a/b//" splits like "a/b", and a run before the last name
    // goes too. The root keeps its slash: "/a" has the parent "/", which keeps it apart from a
    // plain "file.txt", whose parent is empty.
    const Case cases[] = {
        {"a/b/c", "c", "a/b"},
        {"a\\b\\c", "c", "a\\b"},
        {"a/b\\c", "c", "a/b"},
        {"file.txt", "file.txt", ""},
        {"a/b/c/", "c", "a/b"},
        {"a/b//", "b", "a"},
        {"a//b", "b", "a"},
        {"/home/user", "user", "/home"},
        {"/a", "a", "/"},
        {"/", "", "/"},
        {"", "", ""},
    };
    for (const Case& c : cases)
    {
        // Start with old content to prove that both outputs are overwritten even when the result
        // is empty, as for the parent of "file.txt".
        std::string last = "stale";
        std::string parent = "stale";
        Util::splitFolder(c.path, last, parent);
        EXPECT_EQ(last, c.last) << c.path;
        EXPECT_EQ(parent, c.parent) << c.path;
    }
}

TEST(UtilSplitFolder, OutputMayBeTheInput)
{
    std::string path = "a/b/c";
    std::string last;
    // The path is both input and parent output. If the last name were taken after the parent had
    // been written, it would come from "a/b" and be "b".
    Util::splitFolder(path, last, path);
    EXPECT_EQ(last, "c");
    EXPECT_EQ(path, "a/b");
}

namespace {

/// Stands in for another system's layer: a different separator and a recorded launch.
class BackslashPlatform : public Platform::LinuxPlatform
{
public:
    char pathSeparator() const override { return '\\'; }
    bool launch(const std::string& urlOrPath) override
    {
        launched = urlOrPath;
        // Reports success without starting anything, so a test can run the launch path with no
        // browser.
        return true;
    }
    // Holds only the latest argument; each launch replaces it.
    std::string launched;
};

/// Installs a platform for one test and restores the default afterwards.
class ScopedPlatform
{
public:
    explicit ScopedPlatform(std::shared_ptr<Platform::Platform> platform)
    {
        Platform::Platform::setInstance(std::move(platform));
    }
    // Null brings back the default platform, not the one installed before, so these scopes do not
    // nest. Being a destructor, it also runs when a test leaves early on a failed assertion.
    ~ScopedPlatform() { Platform::Platform::setInstance(nullptr); }
};

} // namespace

// Expects '/', so it relies on the default platform being active.
TEST(UtilAddEndingSeparator, AddsTheNativeSeparatorOnce)
{
    std::string result;
    Util::addEndingSeparator("/home/user", result);
    EXPECT_EQ(result, "/home/user/");
    Util::addEndingSeparator("/home/user/", result);
    EXPECT_EQ(result, "/home/user/");
    std::string inPlace = "/data";
    // Input and output may be the same string.
    Util::addEndingSeparator(inPlace, inPlace);
    EXPECT_EQ(inPlace, "/data/");
}

TEST(UtilAddEndingSeparator, FollowsThePlatformLayer)
{
    // The test keeps its own shared pointer so that it can read the recorded launch after handing
    // the platform over.
    auto platform = std::make_shared<BackslashPlatform>();
    ScopedPlatform scoped(platform);
    std::string result;
    Util::addEndingSeparator("C:\\Users\\me", result);
    EXPECT_EQ(result, "C:\\Users\\me\\");
    Util::addEndingSeparator("C:\\Users\\me\\", result);
    EXPECT_EQ(result, "C:\\Users\\me\\");

    // The address must reach the platform unchanged: the blank is not encoded on the way.
    EXPECT_TRUE(Util::launchDefaultBrowser("https://example.org/a b"));
    EXPECT_EQ(platform->launched, "https://example.org/a b");
}

TEST(UtilConvertPathToWindows, ReplacesEverySlash)
{
    // Slashes are replaced one for one, so a double slash becomes two backslashes and is not
    // merged.
    EXPECT_EQ(Util::convertPathToWindows("a/b//c/"), "a\\b\\\\c\\");
    EXPECT_EQ(Util::convertPathToWindows("a\\b"), "a\\b");
}

TEST(UtilWorkingDirectory, MovesToTheProgramFolder)
{
    const std::filesystem::path before = std::filesystem::current_path();
    const std::string folder = Util::setWorkingDirectoryToExePath();
    const std::filesystem::path now = std::filesystem::current_path();
    // Go back before checking anything. The working directory belongs to the whole process, and
    // the canonical call below can throw, which would leave later tests in the wrong folder.
    std::filesystem::current_path(before);

    const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe");
    EXPECT_EQ(folder, exe.parent_path().string());
    EXPECT_EQ(now, exe.parent_path());
}

TEST(UtilSetCustomPermissions, RecursiveAddsOwnerAccessAndSkipsLinks)
{
    TempDir dir;
    const std::string root = dir.file("root");
    const std::string sub = root + "/sub";
    const std::string deep = sub + "/deep.txt";
    const std::string shared = root + "/shared.txt";
    const std::string outside = dir.file("outside.txt");
    std::filesystem::create_directories(sub);
    Nobrel::Test::writeFile(deep, "x");
    Nobrel::Test::writeFile(shared, "y");
    Nobrel::Test::writeFile(outside, "z");
    // The modes below are set from the inside out. Once a folder has mode 0, an ordinary user can
    // no longer reach the entries in it, so closing root first would make the other chmod calls
    // fail.
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/link").c_str()), 0);
    ::chmod(deep.c_str(), 0);
    ::chmod(shared.c_str(), 0044);
    ::chmod(outside.c_str(), 0);
    ::chmod(sub.c_str(), 0);
    ::chmod(root.c_str(), 0);

    // The opposite order is needed here: a folder must get its owner bits before an ordinary user
    // can list it and reach what it holds.
    Util::setCustomPermissions(root, true);

    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(sub), 0700u);
    // Files gain read and write but not execute, while folders get 0700. Bits are added to the old
    // mode: 0044 | 0600 gives 0644 for the shared file below.
    EXPECT_EQ(modeOf(deep), 0600u);
    EXPECT_EQ(modeOf(shared), 0644u); // group and other bits are left alone
    EXPECT_EQ(modeOf(outside), 0u);   // the link's target is not ours to change
}

TEST(UtilSetCustomPermissions, NonRecursiveLeavesContentAlone)
{
    TempDir dir;
    const std::string root = dir.file("root");
    std::filesystem::create_directories(root);
    Nobrel::Test::writeFile(root + "/f", "x");
    ::chmod((root + "/f").c_str(), 0);
    ::chmod(root.c_str(), 0500);

    // The folder starts at 0500, so only the owner's write bit is missing. The file inside was
    // created before that, as the mode would deny an ordinary user new entries.
    Util::setCustomPermissions(root, false);

    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(root + "/f"), 0u);
}

// --- ids and digests ---------------------------------------------------------

TEST(UtilCreateUUIDFromString, StableNameBasedIds)
{
    // Pinned values, computed with an independent RFC 4122 implementation: ids
    // reach the server, so they may never change.
    EXPECT_EQ(Util::createUUIDFromString("docs/report.docx").toString(), "fc1c95d0-6af3-51d9-8c57-0154f4a2b000");
    EXPECT_EQ(Util::createUUIDFromString("").toString(), "cb75bac4-7a5f-56d2-8b86-4179a3bc048d");
    EXPECT_EQ(Util::createUUIDFromString("Ünïcode/fïle.txt").toString(), "0d6eee8b-42c1-59ea-a69d-504fd98d365c");
}

TEST(UtilCreateUUIDFromString, VersionFiveDeterministicAndDistinct)
{
    // Near misses on purpose: they differ by letter case, by separator or by a trailing blank, and
    // each must keep an id of its own.
    const std::string texts[] = {"a", "A", "a/b", "a\\b", "a/b ", "docs/report.docx"};
    for (const std::string& text : texts)
    {
        const Poco::UUID id = Util::createUUIDFromString(text);
        EXPECT_EQ(id, Util::createUUIDFromString(text));
        EXPECT_EQ(id.version(), Poco::UUID::UUID_NAME_BASED_SHA1);
        EXPECT_EQ(id.variant(), 2); // RFC 4122 variant (binary 10)
        const std::string textForm = id.toString();
        // The text form is grouped 8-4-4-4-12, so index 14 is the first digit of the third group,
        // which holds the version. Index 19 starts the fourth group; its top two bits are the
        // variant, and binary 10 leaves only 8, 9, a or b.
        EXPECT_EQ(textForm[14], '5');
        EXPECT_NE(std::string("89ab").find(textForm[19]), std::string::npos) << textForm;
        for (const std::string& other : texts)
        {
            if (other != text)
            {
                EXPECT_NE(id, Util::createUUIDFromString(other)) << text << " / " << other;
            }
        }
    }
}

TEST(UtilGetSHA1Hash, KnownVectors)
{
    EXPECT_EQ(Util::getSHA1Hash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Util::getSHA1Hash(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(UtilGetDataCRC, KnownVectors)
{
    // Despite the name, the result is a SHA-256 digest in lower-case hex, 64 digits long.
    EXPECT_EQ(Util::getDataCRC("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A null pointer is accepted when the length is 0 and gives the digest of empty input.
    EXPECT_EQ(Util::getDataCRC(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Gives each test a fresh file of 197842 random bytes and the same bytes in memory, so a checksum
// read from disk can be compared with one computed from the buffer.
class UtilGetFileCRC : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Several 64 KiB blocks and a ragged end.
        content = randomBytes(3 * 65536 + 1234, 7);
        path = dir.file("data.bin");
        Nobrel::Test::writeFile(path, content);
    }

    TempDir dir;
    std::string content;
    std::string path;
};

TEST_F(UtilGetFileCRC, RangesMatchTheSameBytesInMemory)
{
    const std::int64_t size = static_cast<std::int64_t>(content.size());
    // The range 65535+2 takes the last byte of the first block and the first byte of the second.
    // Starting exactly at the end with length 0 is still valid and gives the digest of nothing.
    const std::pair<std::int64_t, std::int64_t> ranges[] = {
        {0, size},
        {0, 0},
        {0, 1},
        {0, 65536},
        {0, 65537},
        {65535, 2},        // across a block boundary
        {100, 190000},
        {size - 1, 1},
        {size, 0},
    };
    for (const auto& [start, length] : ranges)
    {
        std::string checksum;
        // Stop on failure, as there would be no checksum to compare.
        ASSERT_TRUE(Util::getFileCRC(path, checksum, start, length)) << start << "+" << length;
        EXPECT_EQ(checksum, Util::getDataCRC(content.data() + start, static_cast<std::size_t>(length)))
            << start << "+" << length;
    }
}

TEST_F(UtilGetFileCRC, RefusesWhatCannotBeRead)
{
    const std::int64_t size = static_cast<std::int64_t>(content.size());
    // The start may not lie beyond the end even for an empty range, so size + 1 fails where size
    // is accepted. In the last row start + length would overflow a signed 64-bit value, so the
    // bounds have to be checked without forming that sum.
    const std::pair<std::int64_t, std::int64_t> ranges[] = {
        {0, size + 1},
        {1, size},
        {size + 1, 0},
        {-1, 10},
        {0, -1},
        {1, std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& [start, length] : ranges)
    {
        std::string checksum = "unchanged";
        EXPECT_FALSE(Util::getFileCRC(path, checksum, start, length)) << start << "+" << length;
        // On failure the caller's string keeps its old value.
        EXPECT_EQ(checksum, "unchanged");
    }
    std::string checksum;
    // An empty range does not excuse the path: a missing file and a folder both fail.
    EXPECT_FALSE(Util::getFileCRC(dir.file("missing"), checksum, 0, 0));
    EXPECT_FALSE(Util::getFileCRC(dir.path(), checksum, 0, 0));
}

TEST_F(UtilGetFileCRC, KnownVectorFromAFile)
{
    Nobrel::Test::writeFile(path, "abc");
    std::string checksum;
    ASSERT_TRUE(Util::getFileCRC(path, checksum, 0, 3));
    EXPECT_EQ(checksum, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(UtilGetFileCRC, CancelFlag)
{
    std::atomic<bool> cancel{false};
    std::string checksum;
    EXPECT_TRUE(Util::getFileCRC(path, checksum, 0, 1000, &cancel));
    // Set before the call, and the range is shorter than one block, so the flag has to be looked
    // at even when a single read would do.
    cancel = true;
    EXPECT_FALSE(Util::getFileCRC(path, checksum, 0, 1000, &cancel));
}

// --- texts -------------------------------------------------------------------

TEST(UtilReadableFileSize, UnitsAndRounding)
{
    struct Case
    {
        std::int64_t bytes;
        int precision;
        std::string text;
    };
    // 1048575 bytes are 1023.999 KB, which two decimals would show as 1024.00, so the next unit is
    // taken. Plain byte counts ignore the precision, and a negative precision acts like 0: 1536
    // bytes are 1.5 KB and become "2 KB".
    const Case cases[] = {
        {0, 2, "0 bytes"},
        {1, 2, "1 byte"},
        {512, 2, "512 bytes"},
        {1023, 2, "1023 bytes"},
        {1024, 2, "1.00 KB"},
        {1536, 2, "1.50 KB"},
        {1536, 0, "2 KB"},
        {1536, 1, "1.5 KB"},
        {1048575, 2, "1.00 MB"}, // would round to 1024.00 KB
        {1048576, 2, "1.00 MB"},
        {3407872, 2, "3.25 MB"},
        {1073741824, 2, "1.00 GB"},
        {1099511627776LL, 2, "1.00 TB"},
        {1099511627776LL * 2048, 2, "2048.00 TB"}, // TB is the largest unit
        {1536, -3, "2 KB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Util::readableFileSize(c.bytes, c.precision), c.text) << c.bytes << " / " << c.precision;
}

TEST(UtilLocalTimeStrFromUTCTime, FormatsInTheLocalZone)
{
    // Late on a leap day, so that a shift of two hours must carry into the next day and month.
    const Poco::DateTime utc(2024, 2, 29, 23, 30, 5);
    {
        // The C library keeps its own copy of the zone, so tzset has to follow each change of TZ.
        // The call after both blocks does the same once the scoped values are gone.
        ScopedEnv tz("TZ", "UTC0");
        ::tzset();
        EXPECT_EQ(Util::localTimeStrFromUTCTime(utc), "2024-02-29 23:30:05");
    }
    {
        // The sign in a POSIX TZ value is what must be added to local time to reach UTC, so -2
        // means ahead of UTC: 23:30 becomes 01:30.
        ScopedEnv tz("TZ", "XYZ-2"); // two hours east of UTC, no summer time
        ::tzset();
        EXPECT_EQ(Util::localTimeStrFromUTCTime(utc), "2024-03-01 01:30:05");
    }
    ::tzset();
}

// --- exception ---------------------------------------------------------------

TEST(Exception, CarriesItsMessage)
{
    const Exception e("database is locked");
    EXPECT_EQ(e.message(), "database is locked");
    // Compares the characters; EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_STREQ(e.what(), "database is locked");
}

TEST(Exception, AssertionFailureNamesExpressionAndSource)
{
    try
    {
        assertionFailed("num > 0", "FSSyncDB");
        // Reached only if the call returns normally. Any other exception type passes the handler
        // below and fails the test as well.
        FAIL() << "assertionFailed returned";
    }
    catch (const Exception& e)
    {
        EXPECT_EQ(e.message(), "Assertion violation: (num > 0) in FSSyncDB");
    }
}
