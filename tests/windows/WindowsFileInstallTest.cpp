// Installs of downloaded files on Windows, against real files in a temporary
// folder (under wine on the build machine).
#include "platform/WindowsFileSystem.h"
#include "platform/WindowsFiles.h"
#include "tests/windows/WindowsTestFolder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

using Nobrel::Platform::EntryInfo;
using Nobrel::Platform::EntryKind;
using Nobrel::Platform::InstallTarget;
using Nobrel::Platform::ListedEntry;
using Nobrel::Platform::WindowsFiles;
using Nobrel::Platform::WindowsFileSystem;
using Nobrel::Test::WindowsTestFolder;
using Nobrel::Test::readWindowsFile;
using Nobrel::Test::windowsAttributes;
using Nobrel::Test::windowsEntryExists;
using Nobrel::Test::writeWindowsFile;

namespace {

using Prepare = std::function<void(const std::string&)>;

/// One way to put source in place over target. meanwhile runs after the caller
/// looked at the target and before the install's own check: a save made while
/// the download is put in place.
struct Way
{
    // Also used in file names, and compared with "readied" where that way behaves differently.
    const char* name;
    // True where a successful install takes the source away; a copy leaves it to the caller.
    bool consumesSource;
    std::function<bool(WindowsFileSystem&, const std::string& source, const std::string& target, std::int64_t size,
                       const Prepare& prepare, const std::function<void()>& meanwhile, std::string& error,
                       const InstallTarget& expect)>
        install;
};

// Built once and shared, so each test runs the same steps for every way and a new way added here
// is covered by all of them.
const std::vector<Way>& ways()
{
    static const std::vector<Way> all = {
        {"copy", false,
         [](WindowsFileSystem& fs, const std::string& source, const std::string& target, std::int64_t size,
            const Prepare& prepare, const std::function<void()>& meanwhile, std::string& error,
            const InstallTarget& expect) {
             // The only hook into the running install is its prepare callback, so meanwhile runs
             // at the end of it. The install must therefore check the target after preparing, or
             // it would miss the change. An install refused before it prepares never runs
             // meanwhile.
             return fs.installCopy(
                 source, target, size,
                 [&](const std::string& path) {
                     prepare(path);
                     meanwhile();
                 },
                 error, expect);
         }},
        {"move", true,
         [](WindowsFileSystem& fs, const std::string& source, const std::string& target, std::int64_t size,
            const Prepare& prepare, const std::function<void()>& meanwhile, std::string& error,
            const InstallTarget& expect) {
             return fs.installMove(
                 source, target, size,
                 [&](const std::string& path) {
                     prepare(path);
                     meanwhile();
                 },
                 error, expect);
         }},
        {"readied", true,
         [](WindowsFileSystem& fs, const std::string& source, const std::string& target, std::int64_t size,
            const Prepare& prepare, const std::function<void()>& meanwhile, std::string& error,
            const InstallTarget& expect) {
             // Readying calls prepare on the source ahead of time, and the sync follows so that
             // the flush covers what prepare changed.
             if (!fs.readyInstall(source, target, prepare) || !fs.syncFiles({source}))
             {
                 // Names neither the target nor any bytes, so a test that looks for those in the
                 // error also fails if the readying was what went wrong.
                 error = "readying failed";
                 return false;
             }
             // Here the gap lies between two separate calls, so the change can be made directly
             // instead of from inside prepare.
             meanwhile();
             // prepare is handed over again for the case that the source has to be copied from
             // another volume: that copy is a new file and needs preparing itself.
             return fs.installReadied(source, target, size, prepare, error, expect);
         }},
    };
    return all;
}

/// The names in folder that an install left behind.
std::vector<std::string> temporariesIn(WindowsFileSystem& fs, const std::string& folder)
{
    // Looks for names that start with the install's own prefix; rfind from position 0 matches only
    // there. The tests' sources start with ".nobrelcache-" and so do not count as left behind.
    std::vector<ListedEntry> entries;
    EXPECT_TRUE(fs.listFolder(folder, entries));
    std::vector<std::string> left;
    for (const ListedEntry& entry : entries)
        if (entry.name.rfind(".~nobrel-", 0) == 0)
            left.push_back(entry.name);
    return left;
}

} // namespace

TEST(WindowsFileInstall, InstallsReplaceOnlyWhatTheCallerSaw)
{
    WindowsFileSystem fs;
    WindowsFiles files;
    WindowsTestFolder dir;
    // What stands at the target before the caller looks at it.
    enum class Before
    {
        Nothing,
        File,
        ReadOnlyFile,
        Folder
    };
    // What happens to the target between the caller's look and the install's own check.
    enum class Meanwhile
    {
        Nothing,
        SaveOtherSize,
        TouchTimeByAMicrosecond,
        CreateFolder,
        Remove
    };
    // One row: the state before, what the caller expects, what happens in between, and whether the
    // install may go through.
    struct Case
    {
        const char* what;
        Before before;
        InstallTarget::Expect expect;
        Meanwhile meanwhile;
        bool installed;
    };
    // With an expectation, any difference from what the caller saw refuses the install. Without
    // one, a file saved meanwhile is replaced, but a read-only file and a folder still stand in
    // the way.
    const Case cases[] = {
        {"new file, nothing appears", Before::Nothing, InstallTarget::Expect::Nothing, Meanwhile::Nothing, true},
        {"new file, a file appears", Before::Nothing, InstallTarget::Expect::Nothing, Meanwhile::SaveOtherSize, false},
        {"new file, a folder appears", Before::Nothing, InstallTarget::Expect::Nothing, Meanwhile::CreateFolder,
         false},
        {"new file expected, one was there", Before::File, InstallTarget::Expect::Nothing, Meanwhile::Nothing, false},
        {"same file, untouched", Before::File, InstallTarget::Expect::File, Meanwhile::Nothing, true},
        {"same file, saved meanwhile", Before::File, InstallTarget::Expect::File, Meanwhile::SaveOtherSize, false},
        {"same file, its time moved by a microsecond", Before::File, InstallTarget::Expect::File,
         Meanwhile::TouchTimeByAMicrosecond, false},
        {"same file, removed meanwhile", Before::File, InstallTarget::Expect::File, Meanwhile::Remove, false},
        {"a file expected, none there", Before::Nothing, InstallTarget::Expect::File, Meanwhile::Nothing, false},
        {"no expectation, nothing there", Before::Nothing, InstallTarget::Expect::Anything, Meanwhile::Nothing, true},
        {"no expectation, saved meanwhile", Before::File, InstallTarget::Expect::Anything, Meanwhile::SaveOtherSize,
         true},
        {"no expectation, a read-only file", Before::ReadOnlyFile, InstallTarget::Expect::Anything,
         Meanwhile::Nothing, false},
        {"no expectation, a folder", Before::Folder, InstallTarget::Expect::Anything, Meanwhile::Nothing, false},
    };
    // Counts on across all ways, so that 13 cases in 3 ways get the folders "case 1" to "case 39".
    // Starting again for each way would meet folders that exist already, and createFolder refuses
    // those.
    int caseNumber = 0;
    for (const Way& way : ways())
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.what) + " (" + way.name + ")");
            const std::string folder = dir.file("case " + std::to_string(++caseNumber));
            ASSERT_TRUE(fs.createFolder(folder));
            const std::string target = folder + "\\report.txt";
            const std::string source = folder + "\\.nobrelcache-report.bin";
            ASSERT_TRUE(writeWindowsFile(source, "new content"));
            if (c.before == Before::File || c.before == Before::ReadOnlyFile)
            {
                ASSERT_TRUE(writeWindowsFile(target, "old"));
                // A fixed time in the past, so a save made during the test differs in time as well
                // as in size.
                ASSERT_TRUE(fs.setModifiedTime(target, 1500000000000000));
                if (c.before == Before::ReadOnlyFile)
                {
                    // Comes last, since a read-only file would refuse the write above.
                    ASSERT_TRUE(files.changeAttributes(target, FILE_ATTRIBUTE_READONLY, 0));
                }
            }
            if (c.before == Before::Folder)
            {
                ASSERT_TRUE(fs.createFolder(target));
            }

            // What the caller saw when it decided.
            InstallTarget expect;
            expect.expect = c.expect;
            EntryInfo seen;
            // Size and time are filled in whenever something is there, whatever the case expects.
            // With nothing there they keep their defaults, and only the expectation itself can
            // decide.
            if (fs.entryInfo(target, seen))
            {
                expect.size = seen.size;
                expect.modifiedMicros = seen.modifiedMicros;
            }
            // Stays empty unless the case saves a file; the check after a refusal uses that to
            // pick the content it looks for.
            std::string savedMeanwhile;
            // An ASSERT inside the lambda leaves only the lambda: the install then runs on, with
            // the test already marked as failed.
            const auto meanwhile = [&]() {
                switch (c.meanwhile)
                {
                case Meanwhile::Nothing:
                    break;
                case Meanwhile::SaveOtherSize:
                    savedMeanwhile = "saved meanwhile";
                    ASSERT_TRUE(writeWindowsFile(target, savedMeanwhile));
                    break;
                case Meanwhile::TouchTimeByAMicrosecond:
                    // The size stays at 3 bytes and the time goes from 1500000000000000 to
                    // 1500000000000001, so a check that compares sizes or whole seconds would miss
                    // it.
                    ASSERT_TRUE(fs.setModifiedTime(target, seen.modifiedMicros + 1));
                    break;
                case Meanwhile::CreateFolder:
                    ASSERT_TRUE(fs.createFolder(target));
                    break;
                case Meanwhile::Remove:
                    ASSERT_TRUE(fs.remove(target));
                    break;
                }
            };
            std::string error;
            // 11 is the length of "new content", so the size check passes and only the state of
            // the target decides.
            EXPECT_EQ(way.install(fs, source, target, 11, [](const std::string&) {}, meanwhile, error, expect),
                      c.installed)
                << error;

            EntryInfo after;
            const bool present = fs.entryInfo(target, after);
            if (c.installed)
            {
                EXPECT_EQ(readWindowsFile(target), "new content");
            }
            else
            {
                // The message must name the target, so that whoever reads it knows which file was
                // not replaced.
                EXPECT_NE(error.find("report.txt"), std::string::npos) << error;
                // The target is exactly what stood there before the install's rename.
                const bool folderThere =
                    c.before == Before::Folder || c.meanwhile == Meanwhile::CreateFolder;
                // A file that appeared meanwhile is not "nothing": for a new file with a save in
                // between, both flags are false and the content must be "saved meanwhile".
                const bool nothingThere =
                    c.meanwhile == Meanwhile::Remove || (c.before == Before::Nothing && c.meanwhile == Meanwhile::Nothing);
                if (folderThere)
                {
                    EXPECT_EQ(after.kind, EntryKind::Folder);
                }
                else if (nothingThere)
                {
                    EXPECT_FALSE(present);
                }
                else
                {
                    // Nothing saved means the first content must have survived, as when a new file
                    // was expected but one was there.
                    EXPECT_EQ(readWindowsFile(target), savedMeanwhile.empty() ? "old" : savedMeanwhile);
                }
                if (c.meanwhile == Meanwhile::TouchTimeByAMicrosecond)
                {
                    // Content alone would not show whether the refused install had put the earlier
                    // time back.
                    EXPECT_EQ(after.modifiedMicros, seen.modifiedMicros + 1);
                }
                // The download is still there to be tried again.
                EXPECT_EQ(readWindowsFile(source), "new content");
            }
            if (c.installed && way.consumesSource)
            {
                EXPECT_FALSE(windowsEntryExists(source));
            }
            // Holds after success and refusal alike.
            EXPECT_TRUE(temporariesIn(fs, folder).empty());
        }
    }
}

TEST(WindowsFileInstall, ADownloadOfAnotherSizeIsRefusedAndLeavesNothingBehind)
{
    WindowsFileSystem fs;
    WindowsTestFolder dir;
    const std::string target = dir.file("photo.jpg");
    const std::string source = dir.file(".nobrelcache-photo.bin");
    for (const Way& way : ways())
    {
        // The source has 11 bytes: one too few, one too many, and 0, which must count as a real
        // size and not as "unknown".
        for (const std::int64_t expected : {std::int64_t{10}, std::int64_t{12}, std::int64_t{0}})
        {
            SCOPED_TRACE(std::string(way.name) + " expecting " + std::to_string(expected));
            // Written afresh each round, so that no round depends on what the one before left.
            ASSERT_TRUE(writeWindowsFile(target, "old"));
            ASSERT_TRUE(fs.setModifiedTime(target, 1500000000000000));
            ASSERT_TRUE(writeWindowsFile(source, "new content"));
            int prepared = 0;
            std::string error;
            // Any target is accepted here, so the size is the only reason left to refuse.
            EXPECT_FALSE(way.install(
                fs, source, target, expected, [&](const std::string&) { ++prepared; }, [] {}, error,
                InstallTarget::anything()));
            EXPECT_NE(error.find("bytes"), std::string::npos) << error;
            EXPECT_EQ(readWindowsFile(target), "old");
            std::int64_t micros = 0;
            ASSERT_TRUE(fs.getModifiedTime(target, micros));
            EXPECT_EQ(micros, 1500000000000000);
            EXPECT_EQ(readWindowsFile(source), "new content");
            EXPECT_TRUE(temporariesIn(fs, dir.path()).empty());
            // Only a readied file was prepared, ahead of the install.
            EXPECT_EQ(prepared, std::string(way.name) == "readied" ? 1 : 0);
        }
    }
    // A source that is not there, or no file, is refused the same way.
    std::string error;
    EXPECT_FALSE(fs.installMove(dir.file("missing"), target, 3, [](const std::string&) {}, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fs.installCopy(dir.file("missing"), target, 3, [](const std::string&) {}, error));
    ASSERT_TRUE(fs.createFolder(dir.file("folder")));
    // A folder reports size 0, so the expected 0 matches and only a check of the kind can refuse
    // it.
    EXPECT_FALSE(fs.installMove(dir.file("folder"), target, 0, [](const std::string&) {}, error));
    EXPECT_EQ(readWindowsFile(target), "old");
    EXPECT_TRUE(temporariesIn(fs, dir.path()).empty());
}

TEST(WindowsFileInstall, TheNewFileHasWhatPrepareGaveAndTheOldOnesAttributes)
{
    WindowsFileSystem fs;
    WindowsFiles files;
    WindowsTestFolder dir;
    // Large enough that the content is written in many pieces: a close that set
    // the write time again after prepare would show here.
    const std::string content(3 * 1024 * 1024 + 17, 'c');
    for (const Way& way : ways())
    {
        SCOPED_TRACE(way.name);
        // Each way gets its own names: with a shared target, attributes carried over by one way
        // could hide that the next one loses them.
        const std::string target = dir.file(std::string("shown-") + way.name + ".dat");
        const std::string source = dir.file(std::string(".nobrelcache-") + way.name);
        ASSERT_TRUE(writeWindowsFile(target, "old"));
        // The user hid the old file and marked it as the system's.
        ASSERT_TRUE(files.changeAttributes(target, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, 0));
        ASSERT_TRUE(writeWindowsFile(source, content));
        const auto prepare = [&](const std::string& path) {
            // prepare must find the complete content, so it may run only once everything is
            // written.
            EXPECT_EQ(readWindowsFile(path), content);
            // The time ends in odd microseconds, so rounding to milliseconds or seconds anywhere
            // on the way would show.
            ASSERT_TRUE(fs.setModifiedTime(path, 1234567890123457));
        };
        std::string error;
        ASSERT_TRUE(way.install(fs, source, target, static_cast<std::int64_t>(content.size()), prepare, [] {}, error,
                                InstallTarget::anything()))
            << error;
        EXPECT_EQ(readWindowsFile(target), content);
        std::int64_t micros = 0;
        ASSERT_TRUE(fs.getModifiedTime(target, micros));
        EXPECT_EQ(micros, 1234567890123457);
        const std::uint32_t attributes = windowsAttributes(target);
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN) << attributes;
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_SYSTEM) << attributes;
        // Only what the old file had is taken over; it was not read-only, so the new one must not
        // be either.
        EXPECT_FALSE(attributes & FILE_ATTRIBUTE_READONLY) << attributes;
    }
    // A new file takes nothing from anyone.
    const std::string fresh = dir.file("fresh.txt");
    ASSERT_TRUE(writeWindowsFile(dir.file("cache"), "abc"));
    std::string error;
    ASSERT_TRUE(fs.installMove(dir.file("cache"), fresh, 3, [](const std::string&) {}, error,
                               InstallTarget::nothing()))
        << error;
    // With no old file at the target there is nothing to inherit, even though hidden files were
    // installed in the same folder just before.
    EXPECT_FALSE(windowsAttributes(fresh) & FILE_ATTRIBUTE_HIDDEN);
}

TEST(WindowsFileInstall, AReadiedInstallIsNotPreparedAgainButTakesALaterAttributeChange)
{
    WindowsFileSystem fs;
    WindowsFiles files;
    WindowsTestFolder dir;
    const std::string target = dir.file("target.txt");
    ASSERT_TRUE(writeWindowsFile(target, "old"));
    int prepared = 0;
    // Counts its calls as well as setting the time, so the test can tell a second preparation from
    // a time that merely survived.
    const auto stampTime = [&](const std::string& path) {
        ++prepared;
        fs.setModifiedTime(path, 1600000000000000);
    };
    const std::string source = dir.file(".nobrelcache-target");
    ASSERT_TRUE(writeWindowsFile(source, "new content"));
    ASSERT_TRUE(fs.readyInstall(source, target, stampTime));
    ASSERT_TRUE(fs.syncFiles({source}));
    EXPECT_EQ(prepared, 1);
    // The user hid the target after the readying: the install takes that too.
    ASSERT_TRUE(files.addHiddenAttribute(target));
    std::string error;
    ASSERT_TRUE(fs.installReadied(source, target, 11, stampTime, error)) << error;
    // Source and target share a folder, so a rename is enough: no new file is made and the
    // preparation from the readying still holds.
    EXPECT_EQ(prepared, 1);
    EXPECT_EQ(readWindowsFile(target), "new content");
    EXPECT_TRUE(fs.isHidden(target));
    std::int64_t micros = 0;
    ASSERT_TRUE(fs.getModifiedTime(target, micros));
    // The time set during readying must outlast both the rename and the taking over of the hidden
    // attribute.
    EXPECT_EQ(micros, 1600000000000000);
    EXPECT_FALSE(windowsEntryExists(source));

    // Readying needs a file to ready.
    EXPECT_FALSE(fs.readyInstall(dir.file("missing"), target, stampTime));
    ASSERT_TRUE(fs.createFolder(dir.file("folder")));
    EXPECT_FALSE(fs.readyInstall(dir.file("folder"), target, stampTime));
    // Neither refused readying may have called prepare, so the count has not moved.
    EXPECT_EQ(prepared, 1);
}

TEST(WindowsFileInstall, AMoveToAnotherVolumeIsCopiedInTheSameSafeWay)
{
    // wine puts every drive of one Unix file system on that file system, where a
    // rename simply works; a memory file system is another one.
    WindowsFileSystem fs;
    // Under wine, drive Z: is by default the root of the Unix file system, so this is a folder in
    // /dev/shm. The process id keeps runs at the same time apart.
    const std::string otherVolume = "Z:\\dev\\shm\\nobrel-install-" + std::to_string(::GetCurrentProcessId());
    // The order matters: createFolder is tried only under wine, so on Windows the test skips
    // without touching a Z: drive.
    if (!Nobrel::Test::runningUnderWine() || !fs.createFolder(otherVolume))
        GTEST_SKIP() << "no second volume to move from here";
    WindowsTestFolder dir;
    const std::string target = dir.file("moved.txt");
    int prepared = 0;
    const auto stampTime = [&](const std::string& path) {
        ++prepared;
        fs.setModifiedTime(path, 1600000000000000);
    };
    for (const Way& way : ways())
    {
        // Only a way that takes the source away can begin with a rename, and so has to fall back
        // to a copy here.
        if (!way.consumesSource)
            continue;
        SCOPED_TRACE(way.name);
        ASSERT_TRUE(writeWindowsFile(target, "old"));
        const std::string source = otherVolume + "\\cache.bin";
        ASSERT_TRUE(writeWindowsFile(source, "from elsewhere"));
        // Reset so that the count below covers one way alone.
        prepared = 0;
        std::string error;
        ASSERT_TRUE(way.install(fs, source, target, 14, stampTime, [] {}, error, InstallTarget::anything())) << error;
        EXPECT_EQ(readWindowsFile(target), "from elsewhere");
        std::int64_t micros = 0;
        ASSERT_TRUE(fs.getModifiedTime(target, micros));
        // The copy is prepared itself: the time given to the source would be
        // lost in the copy.
        EXPECT_EQ(micros, 1600000000000000);
        // Once on the source, before it is known that it cannot simply be renamed (for the readied
        // way, in readyInstall), and once on the copy made beside the target.
        EXPECT_EQ(prepared, 2);
        // After a copy the install has to delete the source itself; a rename would have taken it
        // along.
        EXPECT_FALSE(windowsEntryExists(source));
        EXPECT_TRUE(temporariesIn(fs, dir.path()).empty());
    }
    // A folder that still holds something is not removed, so this also shows that nothing was left
    // on the other volume.
    EXPECT_TRUE(fs.remove(otherVolume));
}

TEST(WindowsFileInstall, SyncsFlushEachFileAndTheFolder)
{
    WindowsFileSystem fs;
    WindowsTestFolder dir;
    ASSERT_TRUE(writeWindowsFile(dir.file("a"), "a"));
    ASSERT_TRUE(writeWindowsFile(dir.file("b"), "b"));
    EXPECT_TRUE(fs.syncFiles({dir.file("a"), dir.file("b")}));
    // An empty list has nothing that could fail, so it counts as success.
    EXPECT_TRUE(fs.syncFiles({}));
    // One missing file makes the whole call false, even with files that exist before and after it
    // in the list.
    EXPECT_FALSE(fs.syncFiles({dir.file("a"), dir.file("missing"), dir.file("b")}));
    EXPECT_TRUE(fs.syncFolder(dir.path()));
    EXPECT_FALSE(fs.syncFolder(dir.file("missing")));
}
