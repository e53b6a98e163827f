/*
 * Exercises the Linux platform layer against the real system: files in temporary folders,
 * environment variables, child processes and threads. Most tests bring a file or variable into a
 * known state with plain POSIX or std::filesystem calls, run a platform method, and read the
 * outcome back by those independent means. Environment overrides are scoped objects, so their
 * order and lifetime decide what the platform sees. Two fixtures share state between steps: one
 * puts a recording script on the search path, the other moves the configuration folder, and with
 * it the key file, into a temporary folder.
 */
#include "platform/FileSystem.h"
#include "platform/LinuxFileSystem.h"
#include "platform/LinuxPlatform.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using Nobrel::Platform::EntryInfo;
using Nobrel::Platform::InstallTarget;
using Nobrel::Platform::LinuxPlatform;
using Nobrel::Platform::Platform;
using Nobrel::Test::ScopedEnv;
using Nobrel::Test::TempDir;
using Nobrel::Test::readFile;
using Nobrel::Test::writeFile;

namespace {

// lstat reports on the entry itself, so a link would not answer with its target's mode. The mask
// keeps the permission bits together with setuid, setgid and sticky: a comparison with 0640 also
// shows that none of those three is set.
mode_t modeOf(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

/// Waits (briefly, polling) for a file a child process writes.
bool waitForFile(const std::string& path)
{
    // A thousand rounds of 10 ms bound the wait to roughly ten seconds, so a child that never
    // writes its file gives false instead of hanging the test run.
    for (int i = 0; i < 1000; ++i)
    {
        // With the error code overload a failed lookup does not throw; it counts as "not there
        // yet" and the polling goes on.
        std::error_code ec;
        if (std::filesystem::exists(path, ec))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

/// Installs a cache file holding "from elsewhere", kept on another file system
/// (memory-backed), over target with install(source, error). The copy must be in
/// place with the given mode and the prepared time, and the source gone.
void expectInstallAcrossFileSystems(const std::function<bool(const std::string&, std::string&)>& install,
                                    const std::string& target, mode_t mode)
{
    // The skip returns from this helper alone but marks the whole running test as skipped. Callers
    // therefore run it last, after their checks on a single file system.
    if (::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no /dev/shm";
    // mkdtemp replaces the X characters in place, so this must be a writable array. From then on
    // pattern holds the real folder name, which the path below and the removal rely on.
    char pattern[] = "/dev/shm/nobrel-move-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string other = std::string(pattern) + "/cache.bin";
    writeFile(other, "from elsewhere");
    std::string error;
    // A failing ASSERT leaves the function at once. The outcome is therefore stored first and the
    // folder removed before anything is asserted, so that a failure leaves nothing behind in
    // shared memory.
    const bool moved = install(other, error);
    const bool sourceLeft = std::filesystem::exists(other);
    std::filesystem::remove_all(pattern);
    ASSERT_TRUE(moved) << error;
    EXPECT_FALSE(sourceLeft);
    EXPECT_EQ(readFile(target), "from elsewhere");
    EXPECT_EQ(modeOf(target), mode);
    std::int64_t micros = 0;
    ASSERT_TRUE(LinuxPlatform().getModifiedTime(target, micros));
    // 1600000000 seconds in microseconds, the same value that the callers' prepare callbacks
    // stamp. Any other time would mean that the copy was not prepared, or was altered after it.
    EXPECT_EQ(micros, 1600000000000000);
}

} // namespace

// --- instance ----------------------------------------------------------------

TEST(PlatformInstance, ReplaceAndRestore)
{
    EXPECT_NE(dynamic_cast<LinuxPlatform*>(&Platform::instance()), nullptr);
    Platform& before = Platform::instance();

    // This test keeps its own share of the replacement, so the object stays alive after it is
    // uninstalled. Its address cannot be reused then, which keeps the later address comparison
    // meaningful.
    auto replacement = std::make_shared<LinuxPlatform>();
    Platform::setInstance(replacement);
    EXPECT_EQ(&Platform::instance(), replacement.get());

    // Null does not leave the program without a platform: instance() goes back to giving a
    // LinuxPlatform that is not the replacement.
    Platform::setInstance(nullptr);
    EXPECT_NE(&Platform::instance(), replacement.get());
    EXPECT_NE(dynamic_cast<LinuxPlatform*>(&Platform::instance()), nullptr);
    // A reference taken before the replacement still works.
    EXPECT_EQ(before.pathSeparator(), '/');
}

// --- the file system handed to the scan and the apply step -------------------

TEST(LinuxFileSystem, TheDefaultOneIsThePlatformsAndJoinsWithOneSeparator)
{
    LinuxPlatform platform;
    EXPECT_NE(dynamic_cast<Nobrel::Platform::LinuxFileSystem*>(&platform.fileSystem()), nullptr);
    Nobrel::Platform::FileSystem& fs = platform.fileSystem();
    struct Case
    {
        const char* folder;
        const char* name;
        const char* joined;
    };
    // A separator is added only where the folder does not already end in one, and an empty name
    // adds none, so "/a" and "" stay "/a". The name may itself contain separators.
    const Case cases[] = {
        {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/", "b", "/b"}, {"/a", "", "/a"}, {"/a", "b/c", "/a/b/c"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fs.join(c.folder, c.name), c.joined) << c.folder << " + " << c.name;
}

TEST(LinuxFileSystem, CreatesRenamesRemovesAndReadsRealFiles)
{
    TempDir dir;
    Nobrel::Platform::LinuxFileSystem fs;
    const std::string folder = dir.file("f");
    ASSERT_TRUE(fs.createFolder(folder));
    EXPECT_FALSE(fs.createFolder(folder)); // already there
    // Only the last component is created: with "missing" absent, the call fails instead of
    // building the whole chain.
    EXPECT_FALSE(fs.createFolder(dir.file("missing/child")));

    writeFile(folder + "/a.txt", "alpha");
    ASSERT_TRUE(fs.rename(folder + "/a.txt", folder + "/b.txt"));
    EXPECT_FALSE(fs.rename(folder + "/a.txt", folder + "/c.txt"));
    auto in = fs.openRead(folder + "/b.txt");
    ASSERT_TRUE(in);
    std::string content;
    std::getline(*in, content);
    EXPECT_EQ(content, "alpha");
    // A file that cannot be opened gives a null pointer, not a stream in a failed state, so
    // callers have to test the pointer before reading.
    EXPECT_EQ(fs.openRead(folder + "/a.txt"), nullptr);
    EXPECT_TRUE(fs.canRead(folder + "/b.txt"));
    EXPECT_FALSE(fs.canRead(folder + "/a.txt"));

    // A link is the entry itself to entryInfo, what it leads to for targetInfo.
    ASSERT_EQ(::symlink(folder.c_str(), dir.file("link").c_str()), 0);
    EntryInfo info;
    ASSERT_TRUE(fs.entryInfo(dir.file("link"), info));
    EXPECT_EQ(info.kind, Nobrel::Platform::EntryKind::Link);
    // The same info object is passed again, so the call has to overwrite the Link kind left in it
    // by entryInfo.
    ASSERT_TRUE(fs.targetInfo(dir.file("link"), info));
    EXPECT_EQ(info.kind, Nobrel::Platform::EntryKind::Folder);

    // Removal takes a file, a link (never what it leads to) and an empty folder.
    EXPECT_FALSE(fs.remove(folder)); // not empty
    // The order matters: the link goes while the folder still has content, which shows that the
    // content survives. Then the file goes, and only then is the folder empty enough to be
    // removed.
    ASSERT_TRUE(fs.remove(dir.file("link")));
    EXPECT_TRUE(std::filesystem::exists(folder + "/b.txt"));
    ASSERT_TRUE(fs.remove(folder + "/b.txt"));
    ASSERT_TRUE(fs.remove(folder));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(fs.remove(folder)); // nothing left there
}

// --- locations ---------------------------------------------------------------

TEST(LinuxPlatformLocations, HomeAndExecutable)
{
    LinuxPlatform platform;
    {
        ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(platform.homePath(), "/home/someone");
    }
    {
        // Without HOME the password database answers.
        ScopedEnv home("HOME", std::nullopt);
        EXPECT_FALSE(platform.homePath().empty());
    }
    // /proc/self/exe is the kernel's link to the running binary. The expected value is its
    // canonical form, so the reported path must have its links resolved.
    EXPECT_EQ(platform.executablePath(), std::filesystem::canonical("/proc/self/exe").string());
}

// The data folder is the first usable value of APPDATA, XDG_DATA_HOME and $HOME/.local/share,
// where an empty string counts as unset. The configuration folder ignores APPDATA: it is
// XDG_CONFIG_HOME or $HOME/.config, with "nobrelsync" appended. In the second row APPDATA is
// empty, so "/xdg/data" wins, and the trailing slash of "/xdg/config/" does not become a double
// one.
TEST(LinuxPlatformLocations, AppDataAndUserConfig)
{
    struct Case
    {
        std::optional<std::string> appData;
        std::optional<std::string> xdgData;
        std::optional<std::string> xdgConfig;
        std::string expectedAppData;
        std::string expectedConfig;
    };
    const Case cases[] = {
        {"/win/appdata", "/xdg/data", "/xdg/config", "/win/appdata", "/xdg/config/nobrelsync"},
        {"", "/xdg/data", "/xdg/config/", "/xdg/data", "/xdg/config/nobrelsync"},
        {std::nullopt, "/xdg/data", std::nullopt, "/xdg/data", "/home/u/.config/nobrelsync"},
        {std::nullopt, std::nullopt, std::nullopt, "/home/u/.local/share", "/home/u/.config/nobrelsync"},
        {std::nullopt, "", "", "/home/u/.local/share", "/home/u/.config/nobrelsync"},
        // Relative XDG values are invalid and ignored.
        {std::nullopt, "rel/data", "rel/config", "/home/u/.local/share", "/home/u/.config/nobrelsync"},
    };
    LinuxPlatform platform;
    ScopedEnv home("HOME", "/home/u");
    for (const Case& c : cases)
    {
        // All three variables are set or cleared for each row, including the nullopt ones, so that
        // values from the environment the tests run in cannot leak into the expectations.
        ScopedEnv appData("APPDATA", c.appData);
        ScopedEnv xdgData("XDG_DATA_HOME", c.xdgData);
        ScopedEnv xdgConfig("XDG_CONFIG_HOME", c.xdgConfig);
        EXPECT_EQ(platform.appDataPath(), c.expectedAppData) << c.expectedAppData;
        EXPECT_EQ(platform.userConfigPath(), c.expectedConfig) << c.expectedConfig;
    }
}

TEST(LinuxPlatformLocations, DesktopFromUserDirs)
{
    struct Case
    {
        std::optional<std::string> userDirs; // nullopt: no file
        std::string desktop;
    };
    // The file is read as text with a small part of shell syntax. Leading blanks and a carriage
    // return at the line end are tolerated, escaped quotes are unescaped, a trailing slash is
    // dropped, and the later of two assignments wins. A value counts only if it is quoted at both
    // ends and starts with "/" or with "$HOME/"; "$HOMEX/desk" starts with another variable's
    // name. Otherwise the answer is $HOME/Desktop.
    const Case cases[] = {
        {std::nullopt, "/home/u/Desktop"},
        {"# written by xdg-user-dirs-update\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
         "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
         "/home/u/Schreibtisch"},
        {"XDG_DESKTOP_DIR=\"/srv/desk\"\r\n", "/srv/desk"},
        {"XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"\n", "/home/u/My \"Desk\""},
        {"XDG_DESKTOP_DIR=\"$HOME/old\"\nXDG_DESKTOP_DIR=\"$HOME/new\"\n", "/home/u/new"},
        {"XDG_DESKTOP_DIR=\"$HOME/\"\n", "/home/u"},
        {"  XDG_DESKTOP_DIR=\"$HOME/Indented\"\n", "/home/u/Indented"},
        {"#XDG_DESKTOP_DIR=\"$HOME/Commented\"\n", "/home/u/Desktop"},
        // Nothing here is run: a command substitution is just an invalid value.
        {"XDG_DESKTOP_DIR=\"$(touch /tmp/nobrel-pwned)\"\n", "/home/u/Desktop"},
        {"XDG_DESKTOP_DIR=\"relative/desk\"\n", "/home/u/Desktop"},
        {"XDG_DESKTOP_DIR=\"$HOMEX/desk\"\n", "/home/u/Desktop"},
        {"XDG_DESKTOP_DIR=\"$HOME/unterminated\n", "/home/u/Desktop"},
    };
    LinuxPlatform platform;
    TempDir dir;
    ScopedEnv home("HOME", "/home/u");
    ScopedEnv config("XDG_CONFIG_HOME", dir.path());
    const std::string file = dir.file("user-dirs.dirs");
    for (const Case& c : cases)
    {
        // Removed before each row, so that the row without a file really finds none and no row
        // reads what an earlier one wrote.
        std::filesystem::remove(file);
        if (c.userDirs)
            writeFile(file, *c.userDirs);
        EXPECT_EQ(platform.desktopPath(), c.desktop) << c.userDirs.value_or("(no file)");
    }
    // The substitution in the table would have created this file had a shell evaluated the value.
    EXPECT_FALSE(std::filesystem::exists("/tmp/nobrel-pwned"));
}

// --- times and attributes ------------------------------------------------------

TEST(LinuxPlatformFiles, ModifiedTimeRoundTripToTheMicrosecond)
{
    LinuxPlatform platform;
    TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, "x");
    const std::int64_t times[] = {
        1700000000123456LL, // microseconds kept
        1000000LL,
        0,
        -1234567LL,         // before 1970: fraction rounds the right way
        4102444800999999LL, // 2100
    };
    for (const std::int64_t micros : times)
    {
        ASSERT_TRUE(platform.setModifiedTime(path, micros)) << micros;
        std::int64_t read = 0;
        ASSERT_TRUE(platform.getModifiedTime(path, read));
        EXPECT_EQ(read, micros);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Setting the modified time sets the access time to the same moment. For -1234567 the
        // system stores -2 seconds and 765433000 nanoseconds, since the nanosecond part is never
        // negative: -2000000 + 765433 = -1234567. Plain truncating division would give -1 second
        // and a negative remainder instead.
        EXPECT_EQ(static_cast<std::int64_t>(st.st_atim.tv_sec) * 1000000 + st.st_atim.tv_nsec / 1000, micros)
            << "access time";
    }
    std::int64_t read = 0;
    EXPECT_FALSE(platform.getModifiedTime(dir.file("missing"), read));
    EXPECT_FALSE(platform.setModifiedTime(dir.file("missing"), 0));
}

// Making a file executable gives the execute bit to each class that may read it: 0640 (rw-r-----)
// becomes 0750, while 0604 becomes 0705 and the group gets nothing. Existing bits stay as they
// are, and a file that is already 0700 still reports success.
TEST(LinuxPlatformFiles, ExecutableBit)
{
    struct Case
    {
        mode_t before;
        mode_t after;
    };
    const Case cases[] = {
        {0644, 0755},
        {0600, 0700},
        {0640, 0750},
        {0604, 0705},
        {0400, 0500},
        {0700, 0700},
    };
    LinuxPlatform platform;
    TempDir dir;
    const std::string path = dir.file("tool");
    writeFile(path, "#!/bin/sh\n");
    for (const Case& c : cases)
    {
        ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
        // Of the starting modes only 0700 has the owner's execute bit, so this expects true for
        // the last row and false for the others.
        EXPECT_EQ(platform.isExecutable(path), (c.before & S_IXUSR) != 0);
        EXPECT_TRUE(platform.setExecutable(path));
        EXPECT_EQ(modeOf(path), c.after) << std::oct << c.before;
        EXPECT_TRUE(platform.isExecutable(path));
    }
    // Only the owner's bit counts.
    ASSERT_EQ(::chmod(path.c_str(), 0655), 0);
    // 0655 is rw-r-xr-x: group and others may execute the file, its owner may not, and the answer
    // is no.
    EXPECT_FALSE(platform.isExecutable(path));

    // A folder's search bit is not an executable file.
    EXPECT_FALSE(platform.isExecutable(dir.path()));
    EXPECT_FALSE(platform.setExecutable(dir.path()));
    EXPECT_FALSE(platform.isExecutable(dir.file("missing")));
    EXPECT_FALSE(platform.setExecutable(dir.file("missing")));
}

TEST(LinuxPlatformFiles, ReadOnly)
{
    LinuxPlatform platform;
    TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, "x");
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    EXPECT_TRUE(platform.isReadOnly(path));
    EXPECT_TRUE(platform.clearReadOnly(path));
    // Only the owner's write bit is added. Group and others stay at read, whatever the umask would
    // allow.
    EXPECT_EQ(modeOf(path), 0644u);
    EXPECT_FALSE(platform.isReadOnly(path));

    // Group or other write access does not make it writable for the owner.
    ASSERT_EQ(::chmod(path.c_str(), 0466), 0);
    // 0466 is r--rw-rw-, so the answer has to come from the owner's bit and not from whether some
    // write bit is set.
    EXPECT_TRUE(platform.isReadOnly(path));

    // False covers both "writable" and "not there", so a caller that needs to tell them apart has
    // to ask entryInfo. clearReadOnly does report the missing file as a failure.
    EXPECT_FALSE(platform.isReadOnly(dir.file("missing")));
    EXPECT_FALSE(platform.clearReadOnly(dir.file("missing")));
}

TEST(LinuxPlatformFiles, EntryInfoAndListingNeverFollowLinks)
{
    using Nobrel::Platform::EntryKind;
    using Nobrel::Platform::ListedEntry;
    LinuxPlatform platform;
    TempDir dir;
    writeFile(dir.file("file.bin"), "12345");
    ASSERT_EQ(::chmod(dir.file("file.bin").c_str(), 0444), 0);
    std::filesystem::create_directory(dir.file("folder"));
    std::filesystem::create_symlink(dir.file("folder"), dir.file("folderlink"));
    std::filesystem::create_symlink(dir.file("file.bin"), dir.file("filelink"));
    std::filesystem::create_symlink(dir.file("nowhere"), dir.file("dangling"));
    // A named pipe stands for what is neither file, folder nor link. It has to be classified
    // without being opened, because opening a pipe for reading can block until a writer appears.
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    ASSERT_TRUE(platform.setModifiedTime(dir.file("file.bin"), 1700000000123456));

    const struct
    {
        const char* name;
        EntryKind kind;
    } cases[] = {{"file.bin", EntryKind::File},   {"folder", EntryKind::Folder}, {"folderlink", EntryKind::Link},
                 {"filelink", EntryKind::Link},   {"dangling", EntryKind::Link}, {"pipe", EntryKind::Other},
                 {"missing", EntryKind::Missing}};
    std::vector<ListedEntry> listed;
    ASSERT_TRUE(platform.listFolder(dir.path(), listed));
    // The six entries made above. "." and ".." are left out, so callers that walk down the tree
    // need not filter them.
    EXPECT_EQ(listed.size(), 6u);
    for (const auto& c : cases)
    {
        EntryInfo info;
        // For a missing entry the call returns false but still sets the kind to Missing, as the
        // next check shows, so the kind can be used even after a failure.
        EXPECT_EQ(platform.entryInfo(dir.file(c.name), info), c.kind != EntryKind::Missing) << c.name;
        EXPECT_EQ(info.kind, c.kind) << c.name;
        const auto it = std::find_if(listed.begin(), listed.end(),
                                     [&](const ListedEntry& entry) { return entry.name == c.name; });
        if (c.kind == EntryKind::Missing)
            continue;
        // This has to be an ASSERT: the iterator is dereferenced just below, which is not allowed
        // at the end of the list.
        ASSERT_NE(it, listed.end()) << c.name;
        // The listing may leave the kind to a look at the entry; it never names another.
        EXPECT_TRUE(it->kind == c.kind || it->kind == EntryKind::Unknown) << c.name;
    }

    EntryInfo file;
    ASSERT_TRUE(platform.entryInfo(dir.file("file.bin"), file));
    EXPECT_EQ(file.size, 5);
    EXPECT_EQ(file.modifiedMicros, 1700000000123456);
    EXPECT_TRUE(file.readOnly);
    EntryInfo folder;
    ASSERT_TRUE(platform.entryInfo(dir.file("folder"), folder));
    // Folders report size 0, not the size that the file system keeps for the directory itself,
    // which is often a block or more.
    EXPECT_EQ(folder.size, 0);
    EXPECT_FALSE(folder.readOnly);

    // No listing of what is no folder; a link to one is listed as the folder itself.
    EXPECT_FALSE(platform.listFolder(dir.file("file.bin"), listed));
    // The vector still held the six entries of the first listing. A failed call empties it, so old
    // entries cannot be taken for the content of the folder asked about.
    EXPECT_TRUE(listed.empty());
    EXPECT_FALSE(platform.listFolder(dir.file("missing"), listed));
    std::filesystem::create_directory(dir.file("folder/inner"));
    ASSERT_TRUE(platform.listFolder(dir.file("folderlink"), listed));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "inner");
}

TEST(LinuxPlatformFiles, InstallMoveRenamesOnOneFileSystemAndCopiesAcrossTwo)
{
    LinuxPlatform platform;
    TempDir dir;
    const std::string target = dir.file("target.txt");
    writeFile(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // The install calls this with the path of the file about to be put in place, before it takes
    // the target's name. The target thus never appears with a wrong time.
    const auto stampTime = [&](const std::string& path) { platform.setModifiedTime(path, 1600000000000000); };

    // One file system: the very file moves, with the target's mode and the prepared time.
    const std::string source = dir.file("cache.bin");
    writeFile(source, "new content");
    struct stat before;
    ASSERT_EQ(::stat(source.c_str(), &before), 0);
    std::string error;
    // 11 is the length of "new content". The install compares the source's size with this number
    // and refuses a mismatch.
    ASSERT_TRUE(platform.installMove(source, target, 11, stampTime, error)) << error;
    struct stat after;
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    // An equal inode number shows that the file was renamed into place; a copy would have got an
    // inode of its own.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(readFile(target), "new content");
    // The mode is that of the file being replaced, not the one the source was created with.
    EXPECT_EQ(modeOf(target), 0640u);
    std::int64_t micros = 0;
    ASSERT_TRUE(platform.getModifiedTime(target, micros));
    EXPECT_EQ(micros, 1600000000000000);
    EXPECT_FALSE(std::filesystem::exists(source));
    EXPECT_TRUE(platform.syncFolder(dir.path()));
    EXPECT_FALSE(platform.syncFolder(dir.file("missing")));

    // A source of another size is refused; both files stay as they are.
    writeFile(source, "short");
    // The source now has 5 bytes where 11 are announced, so it is refused before the target is
    // touched.
    EXPECT_FALSE(platform.installMove(source, target, 11, stampTime, error));
    EXPECT_EQ(readFile(source), "short");
    EXPECT_EQ(readFile(target), "new content");
    EXPECT_FALSE(platform.installMove(dir.file("missing"), target, 11, stampTime, error));

    // Another file system (memory-backed when the machine has one): a safe copy.
    expectInstallAcrossFileSystems(
        [&](const std::string& other, std::string& why) {
            // 14 is the length of "from elsewhere", the text the helper writes. The expected mode
            // 0640 is still the one given to the first target, handed on through the move above.
            return platform.installMove(other, target, 14, stampTime, why);
        },
        target, 0640u);
}

TEST(LinuxPlatformFiles, InstallsReplaceOnlyWhatTheCallerSaw)
{
    LinuxPlatform platform;
    TempDir dir;
    const std::string target = dir.file("report.txt");
    // Each install runs prepare just before its rename: a save made there is
    // one made while the download was being put in place.
    struct Case
    {
        const char* what;
        bool targetBefore;     // a file stands there when the caller looks
        InstallTarget::Expect expect;
        std::string savedMeanwhile; // written to the target during the install; empty: none
        bool installed;
    };
    // With File the target must still have the size and time seen earlier, with Nothing there must
    // still be no target, and Anything replaces whatever is there. The fifth row saves the same
    // three bytes "old" again, so the size matches and only the newer modified time can give the
    // save away.
    const Case cases[] = {
        {"new file, nothing appears", false, InstallTarget::Expect::Nothing, "", true},
        {"new file, one appears", false, InstallTarget::Expect::Nothing, "saved meanwhile", false},
        {"same file, untouched", true, InstallTarget::Expect::File, "", true},
        {"same file, saved meanwhile", true, InstallTarget::Expect::File, "saved meanwhile!", false},
        {"same size saved meanwhile", true, InstallTarget::Expect::File, "old", false},
        {"no expectation", true, InstallTarget::Expect::Anything, "saved meanwhile", true},
    };
    // Both kinds of install are wrapped in one signature, so that each row runs as a move and as a
    // copy under the same expectations.
    const std::vector<std::function<bool(const std::string&, const std::function<void(const std::string&)>&,
                                         const InstallTarget&, std::string&)>>
        installs = {
            [&](const std::string& source, const auto& prepare, const InstallTarget& expect, std::string& error) {
                return platform.installMove(source, target, 11, prepare, error, expect);
            },
            [&](const std::string& source, const auto& prepare, const InstallTarget& expect, std::string& error) {
                return platform.installCopy(source, target, 11, prepare, error, expect);
            },
        };
    for (std::size_t way = 0; way < installs.size(); ++way)
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.what) + (way == 0 ? " (move)" : " (copy)"));
            std::filesystem::remove(target);
            if (c.targetBefore)
            {
                writeFile(target, "old");
                // An old, fixed time. A save made during the install gets the current time, so it
                // differs even when it has the same size and falls within the same clock tick as
                // the first write.
                platform.setModifiedTime(target, 1500000000000000);
            }
            InstallTarget expect;
            expect.expect = c.expect;
            EntryInfo seen;
            // Records what a caller would have seen before the install. In the rows without a
            // target the call fails, and size and time keep their initial values.
            if (platform.entryInfo(target, seen))
            {
                expect.size = seen.size;
                expect.modifiedMicros = seen.modifiedMicros;
            }
            const std::string source = dir.file("cache.bin");
            writeFile(source, "new content");
            // The path passed in is ignored: instead of preparing the source, this callback plays
            // the user who saves the target in the middle of the install.
            const auto prepare = [&](const std::string&) {
                if (!c.savedMeanwhile.empty())
                    writeFile(target, c.savedMeanwhile);
            };
            std::string error;
            EXPECT_EQ(installs[way](source, prepare, expect, error), c.installed) << error;
            // After a refusal the target must hold what was saved meanwhile: the user's newer
            // content wins over the download.
            const std::string expected = c.installed ? "new content"
                                         : c.savedMeanwhile.empty() ? "old"
                                                                    : c.savedMeanwhile;
            EXPECT_EQ(readFile(target), expected);
            if (!c.installed)
            {
                // The error text has to contain the target's path, so that a user can tell which
                // file was left alone.
                EXPECT_NE(error.find(target), std::string::npos) << error;
            }
            // A move has already taken the source away and a copy has left it there. Removing a
            // missing file is no error, so one line serves both.
            std::filesystem::remove(source);
            int temporaries = 0;
            // rfind with position 0 tests for a prefix. Temporary files in the target's folder
            // carry this one, and none may stay behind, whether the install succeeded or was
            // refused.
            for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
                temporaries += entry.path().filename().string().rfind(".~nobrel-", 0) == 0 ? 1 : 0;
            EXPECT_EQ(temporaries, 0);
        }
    }
}

TEST(LinuxPlatformFiles, ReadiedInstallKeepsWhatWasReadiedAndTakesALaterModeChange)
{
    LinuxPlatform platform;
    TempDir dir;
    const std::string target = dir.file("target.txt");
    writeFile(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // Counts the callback's runs: 1 after readyInstall and still 1 after the install, which shows
    // that the rename path relies on the earlier preparation.
    int prepared = 0;
    const auto stampTime = [&](const std::string& path) {
        ++prepared;
        platform.setModifiedTime(path, 1600000000000000);
    };

    // Readied and synced ahead; the install itself prepares nothing again.
    const std::string source = dir.file("cache.bin");
    writeFile(source, "new content");
    // The steps go in this order: ready the source, sync it, then install it. The sync has to
    // follow the readying to cover what that changed, and a list of files can be synced in one
    // call before any of them is installed.
    ASSERT_TRUE(platform.readyInstall(source, target, stampTime));
    ASSERT_TRUE(platform.syncFiles({source}));
    EXPECT_EQ(prepared, 1);
    // The user changed the target's mode after the readying: the new one is taken.
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    std::string error;
    ASSERT_TRUE(platform.installReadied(source, target, 11, stampTime, error)) << error;
    EXPECT_EQ(prepared, 1);
    EXPECT_EQ(readFile(target), "new content");
    EXPECT_EQ(modeOf(target), 0600u);
    std::int64_t micros = 0;
    ASSERT_TRUE(platform.getModifiedTime(target, micros));
    EXPECT_EQ(micros, 1600000000000000);
    EXPECT_FALSE(std::filesystem::exists(source));

    // A readied file of another size is still refused.
    writeFile(source, "short");
    EXPECT_FALSE(platform.installReadied(source, target, 11, stampTime, error));
    EXPECT_EQ(readFile(target), "new content");

    // Copied to another file system, the copy is prepared: a readied source's
    // time would otherwise be lost in the copy.
    expectInstallAcrossFileSystems(
        [&](const std::string& other, std::string& why) {
            // The chain stops at the first step that fails. Only the last step receives why, so a
            // failure to ready or sync shows up with an empty error text.
            return platform.readyInstall(other, target, stampTime) && platform.syncFiles({other}) &&
                   platform.installReadied(other, target, 14, stampTime, why);
        },
        target, 0600u);
}

TEST(LinuxPlatformProcess, SettlingTheTimeZoneKeepsLocalTimesAndAZoneGivenByTheUser)
{
    const std::time_t moment = 1700000000;
    // The text includes the UTC offset, so two zones that happen to show the same clock time could
    // not be confused.
    const auto local = [&] {
        std::tm parts{};
        ::localtime_r(&moment, &parts);
        char text[64];
        std::strftime(text, sizeof text, "%F %T %z", &parts);
        return std::string(text);
    };
    LinuxPlatform platform;
    {
        ScopedEnv unset("TZ", std::nullopt);
        ::tzset();
        const std::string before = local();
        platform.settleLocalTimeZone();
        ASSERT_NE(std::getenv("TZ"), nullptr);
        // With TZ unset the C library reads /etc/localtime by default, so naming that file
        // outright must leave local times as they were.
        EXPECT_STREQ(std::getenv("TZ"), ":/etc/localtime");
        EXPECT_EQ(local(), before);
    }
    {
        ScopedEnv given("TZ", std::string("IST-5:30")); // POSIX form: no zone files needed
        platform.settleLocalTimeZone();
        EXPECT_STREQ(std::getenv("TZ"), "IST-5:30");
        // The moment is 2023-11-14 22:13:20 UTC. POSIX counts offsets west of Greenwich as
        // positive, so "IST-5:30" lies 5:30 ahead of UTC, which gives 03:43:20 on the next day.
        EXPECT_EQ(local(), "2023-11-15 03:43:20 +0530");
    }
    ::tzset();
}

TEST(LinuxPlatformFiles, HiddenByName)
{
    struct Case
    {
        std::string path;
        bool hidden;
    };
    // Only the last component decides, with a trailing slash ignored: a visible file inside a
    // hidden folder is not itself hidden. "." and ".." start with a dot but name folders, not
    // hidden entries. The paths need not exist.
    const Case cases[] = {
        {"/a/.hidden", true},
        {".hidden", true},
        {"/a/.folder/", true},
        {"/a/.folder/visible", false},
        {"/a/visible.txt", false},
        {"/a/b.", false},
        {".", false},
        {"..", false},
        {"", false},
    };
    LinuxPlatform platform;
    for (const Case& c : cases)
        EXPECT_EQ(platform.isHidden(c.path), c.hidden) << c.path;
}

TEST(LinuxPlatformFiles, CustomPermissionsAddOwnerBitsOnly)
{
    LinuxPlatform platform;
    TempDir dir;
    const std::string folder = dir.file("folder");
    const std::string file = dir.file("file");
    const std::string shared = dir.file("shared");
    const std::string target = dir.file("target");
    const std::string link = dir.file("link");
    // Everything is created and filled before the modes are set to 0, since an ordinary user could
    // no longer write to the files afterwards.
    std::filesystem::create_directory(folder);
    writeFile(file, "x");
    writeFile(shared, "x");
    writeFile(target, "x");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ::chmod(folder.c_str(), 0);
    ::chmod(file.c_str(), 0);
    ::chmod(shared.c_str(), 0755);
    ::chmod(target.c_str(), 0);

    EXPECT_TRUE(platform.setCustomPermissions(folder));
    EXPECT_TRUE(platform.setCustomPermissions(file));
    EXPECT_TRUE(platform.setCustomPermissions(shared));
    // chmod follows links, so a link has to be refused outright; the check that target is still at
    // mode 0 shows that nothing got through.
    EXPECT_FALSE(platform.setCustomPermissions(link));
    EXPECT_FALSE(platform.setCustomPermissions(dir.file("missing")));

    // From mode 0 a folder gets rwx for its owner and a plain file only rw, as a folder cannot be
    // entered without the execute bit. 0755 already has all that is needed and stays the same.
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(shared), 0755u);
    EXPECT_EQ(modeOf(target), 0u);
}

// --- launching -------------------------------------------------------------------

class LinuxPlatformLaunch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A stand-in xdg-open that records its arguments, one per line.
        bin = dir.file("bin");
        std::filesystem::create_directory(bin);
        const std::string script = bin + "/xdg-open";
        // The arguments go to args.tmp first and are then renamed to args. A rename within one
        // folder is atomic, so a test polling for args never reads a half-written file.
        writeFile(script, "#!/bin/sh\n"
                          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + dir.file("args.tmp") + "\"\n"
                          "mv \"" + dir.file("args.tmp") + "\" \"" + dir.file("args") + "\"\n");
        ::chmod(script.c_str(), 0755);
    }

    TempDir dir;
    std::string bin;
};

TEST_F(LinuxPlatformLaunch, PassesTheTargetAsOneArgumentWithoutAShell)
{
    LinuxPlatform platform;
    ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
    // A space, a semicolon, a command substitution and backticks: a shell would split the text or
    // run parts of it, which would create the file "pwned" or change what is recorded.
    const std::string target = "https://example.org/?q=a b;touch " + dir.file("pwned") + "&x=$(id)`id`";
    ASSERT_TRUE(platform.launch(target));
    // launch does not wait for the program it starts, so a true result alone does not mean that
    // the arguments have been written.
    ASSERT_TRUE(waitForFile(dir.file("args")));
    EXPECT_EQ(readFile(dir.file("args")), target + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
}

TEST_F(LinuxPlatformLaunch, RefusesWhatIsNoTargetAndReportsSpawnFailure)
{
    LinuxPlatform platform;
    {
        ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
        EXPECT_FALSE(platform.launch(""));
        // A leading dash would reach xdg-open as an option and not as something to open.
        EXPECT_FALSE(platform.launch("--version"));
        // The explicit length keeps the zero byte in the string. Program arguments end at the
        // first zero byte, so passing this on would open "/tmp" instead of what was asked for.
        EXPECT_FALSE(platform.launch(std::string("/tmp\0/x", 7)));
    }
    {
        // This folder was never created, so no xdg-open can be found, and the failed start has to
        // come back as false.
        ScopedEnv path("PATH", dir.file("empty"));
        EXPECT_FALSE(platform.launch("/tmp"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("args")));
}

// --- priority ----------------------------------------------------------------------

TEST(LinuxPlatformPriority, LowersOnlyTheCallingThread)
{
    const int mainPolicy = ::sched_getscheduler(0);
    errno = 0;
    // On Linux the nice value belongs to a thread, so the thread id is passed where other systems
    // expect a process id.
    const int mainNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));

    bool result = false;
    bool lowered = false;
    // The worker measures its own settings, as they end with the thread. The two results are plain
    // bools: they are read only after join, which makes the worker's writes visible here.
    std::thread worker([&] {
        LinuxPlatform platform;
        result = platform.setCurrentThreadLowestPriority();
        // Either form counts as lowest: the idle scheduling policy, or nice value 19, the weakest
        // there is.
        lowered = ::sched_getscheduler(0) == SCHED_IDLE
                  || ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())) == 19;
    });
    worker.join();
    EXPECT_TRUE(result);
    EXPECT_TRUE(lowered);
    EXPECT_EQ(::sched_getscheduler(0), mainPolicy);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), mainNice);
}

// --- protected data -----------------------------------------------------------------

class LinuxPlatformProtect : public ::testing::Test
{
protected:
    LinuxPlatformProtect()
        : config("XDG_CONFIG_HOME", dir.file("config"))
    {
    }

    std::string keyPath() const { return dir.file("config/nobrelsync/key"); }

    // The order of these members matters. They are initialised as declared, and config's
    // initialiser calls dir.file(), so dir has to come first. On destruction the override ends
    // before the folder goes.
    TempDir dir;
    ScopedEnv config;
    LinuxPlatform platform;
};

TEST_F(LinuxPlatformProtect, RoundTrip)
{
    // Covers the empty value, text outside ASCII, a zero byte in the middle (10 is the full
    // length, as a plain literal would stop after "nul") and a value far longer than a password.
    const std::string values[] = {
        "",
        "hunter2",
        "pässwörd ✓",
        std::string("nul\0inside", 10),
        std::string(100000, 'x'),
    };
    for (const std::string& value : values)
    {
        std::string stored;
        ASSERT_TRUE(platform.protectData(value, stored));
        EXPECT_EQ(stored.rfind("enc1:", 0), 0u) << stored;
        // The stored text has to fit on one line, even for the value of 100000 characters, so the
        // encoding must not wrap.
        EXPECT_EQ(stored.find_first_of("\r\n"), std::string::npos);
        // An empty string is found in every string, so the check that the value is not readable in
        // the stored text makes sense only for the others.
        if (!value.empty())
        {
            EXPECT_EQ(stored.find(value), std::string::npos);
        }
        // A leftover that the call has to replace, also when the restored value is empty.
        std::string plain = "stale";
        ASSERT_TRUE(platform.unprotectData(stored, plain));
        EXPECT_EQ(plain, value);
    }
}

TEST_F(LinuxPlatformProtect, KeyFileIsPrivate)
{
    std::string stored;
    ASSERT_TRUE(platform.protectData("secret", stored));
    EXPECT_EQ(modeOf(keyPath()), 0600u);
    // 32 bytes are the 256 bits of an AES-256 key, stored raw and without any header.
    EXPECT_EQ(std::filesystem::file_size(keyPath()), 32u);
    EXPECT_EQ(modeOf(dir.file("config/nobrelsync")), 0700u);
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("config/nobrelsync")),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(LinuxPlatformProtect, SameValueProtectsDifferentlyEachTime)
{
    std::string first;
    std::string second;
    ASSERT_TRUE(platform.protectData("secret", first));
    ASSERT_TRUE(platform.protectData("secret", second));
    // Each call uses a fresh nonce. Equal secrets therefore give different texts, and the settings
    // do not reveal that two of them are the same.
    EXPECT_NE(first, second);
}

TEST_F(LinuxPlatformProtect, RefusesWhatItDidNotProduce)
{
    std::string stored;
    ASSERT_TRUE(platform.protectData("secret", stored));
    // Drops the five characters of "enc1:", leaving the Base64 part that the cases below alter.
    const std::string body = stored.substr(5);

    std::vector<std::string> refused = {
        "secret",                         // a plain value
        "",
        "enc1:",
        "ENC1:" + body,
        "enc2:" + body,
        "enc1:" + body.substr(0, body.size() - 4), // truncated
        "enc1:" + body + "AAAA",                   // extended
        "enc1:" + body + "\n",
        "enc1:" + body.substr(0, 8) + "\n" + body.substr(8),
        "enc1:!!!!" + body.substr(4),
        "enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", // 27 bytes: shorter than nonce and tag
    };
    // Every single flipped character: nonce, ciphertext and tag are all covered.
    for (std::size_t i = 0; i < body.size() && body[i] != '='; ++i)
    {
        std::string tampered = body;
        // Puts in 'A', or 'B' where an 'A' stands, so the character always changes. The loop stops
        // at the padding, which leaves 46 variants of the 48 characters.
        tampered[i] = tampered[i] == 'A' ? 'B' : 'A';
        refused.push_back("enc1:" + tampered);
    }
    // The same bytes written with non-zero padding bits: one byte string has one text form.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A 12-byte nonce, the 6 bytes of "secret" and a 16-byte tag make 34. That leaves one byte
    // over after eleven groups of three, hence two digits and "==".
    ASSERT_NE(body.find('='), std::string::npos); // 34 bytes always end in "=="
    std::string nonCanonical = body;
    const std::size_t lastDigit = body.find('=') - 1;
    // The last digit carries two bits of data and four of padding. Flipping its lowest bit, for
    // example 'Q' (16) to 'R' (17), changes only padding, so a lenient decoder would get the same
    // bytes and accept the text.
    nonCanonical[lastDigit] = alphabet[alphabet.find(body[lastDigit]) ^ 1];
    refused.push_back("enc1:" + nonCanonical);

    for (const std::string& text : refused)
    {
        std::string plain = "stale";
        EXPECT_FALSE(platform.unprotectData(text, plain)) << text;
        // A refused text also clears the output, so a caller that overlooks the result does not go
        // on with an old value.
        EXPECT_TRUE(plain.empty()) << text;
    }
}

TEST_F(LinuxPlatformProtect, ReadsAValueStoredByAnEarlierVersion)
{
    // Written under this key and nonce by an independent AES-256-GCM: the text
    // form already kept in users' settings must keep reading.
    std::string key;
    for (int i = 0; i < 32; ++i)
        key += static_cast<char>(i);
    std::filesystem::create_directories(dir.file("config/nobrelsync"));
    writeFile(keyPath(), key);
    // The key is placed by hand here, so its mode has to be set by hand too: a key file that
    // others can read is refused.
    ASSERT_EQ(::chmod(keyPath().c_str(), 0600), 0);

    std::string plain;
    ASSERT_TRUE(platform.unprotectData("enc1:ZGVmZ2hpamtsbW5vONh6FQqelShMBl8KRvaiRUNfX7/SofvM+yk5lG4S", plain));
    // The length is given because the text contains a zero byte: 10 bytes for the first word with
    // its two umlauts, 1 for the zero and 3 for the check mark.
    EXPECT_EQ(plain, std::string("p\xc3\xa4ssw\xc3\xb6rd\0\xe2\x9c\x93", 14));
}

TEST_F(LinuxPlatformProtect, AnotherKeyCannotRead)
{
    std::string stored;
    ASSERT_TRUE(platform.protectData("secret", stored));
    // The same platform object now has to use the other folder. Had it held on to the first key,
    // the last check would fail, because the value would still be readable.
    ScopedEnv otherUser("XDG_CONFIG_HOME", dir.file("other"));
    std::string mine;
    // Makes sure a second key exists, so that the refusal below comes from the wrong key and not
    // from a missing one.
    ASSERT_TRUE(platform.protectData("other key now exists", mine));
    std::string plain;
    EXPECT_FALSE(platform.unprotectData(stored, plain));
}

TEST_F(LinuxPlatformProtect, UnprotectNeverCreatesAKey)
{
    std::string plain;
    EXPECT_FALSE(platform.unprotectData("enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", plain));
    // A key created while reading could not open anything stored before, so only protectData may
    // make one.
    EXPECT_FALSE(std::filesystem::exists(keyPath()));
}

TEST_F(LinuxPlatformProtect, RefusesAKeyFileItCannotTrustAndKeepsIt)
{
    std::string stored;
    ASSERT_TRUE(platform.protectData("secret", stored));
    const std::string key = readFile(keyPath());

    // Readable by others: every secret it guards may be known.
    ASSERT_EQ(::chmod(keyPath().c_str(), 0640), 0);
    std::string out;
    EXPECT_FALSE(platform.protectData("x", out));
    EXPECT_FALSE(platform.unprotectData(stored, out));
    // Neither refused call may have rewritten the key file on the way.
    EXPECT_EQ(readFile(keyPath()), key);

    // Wrong size: not a key of ours. It is never silently replaced, since a new
    // key would make every stored secret unreadable.
    ASSERT_EQ(::chmod(keyPath().c_str(), 0600), 0);
    writeFile(keyPath(), key + "x");
    EXPECT_FALSE(platform.protectData("x", out));
    EXPECT_FALSE(platform.unprotectData(stored, out));
    EXPECT_EQ(readFile(keyPath()), key + "x");

    writeFile(keyPath(), key);
    // The same object reads the value again once the right key is back: an earlier refusal is not
    // remembered.
    EXPECT_TRUE(platform.unprotectData(stored, out));
    EXPECT_EQ(out, "secret");
}

TEST_F(LinuxPlatformProtect, RacingFirstUsesAgreeOnOneKey)
{
    // Separate instances do not share the in-process lock, so they race on the
    // file system exactly as two processes would.
    constexpr int kThreads = 8;
    // Both vectors get their full size before the threads start. Each thread writes only its own
    // element, so no lock is needed and no element moves.
    std::vector<std::string> stored(kThreads);
    // Not vector<bool>: its elements share bytes, so threads writing their own
    // element would race with each other.
    std::vector<char> ok(kThreads, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            LinuxPlatform own;
            ++ready;
            // Each thread waits until all eight have arrived, so that their first calls overlap as
            // closely as possible and the race to create the key really takes place.
            while (ready.load() < kThreads)
                std::this_thread::yield();
            std::string text;
            ok[i] = own.protectData("value " + std::to_string(i), text);
            stored[i] = text;
        });
    for (std::thread& t : threads)
        t.join();

    for (int i = 0; i < kThreads; ++i)
    {
        ASSERT_TRUE(ok[i]) << i;
        std::string plain;
        // A further instance reads all eight values with the one key on disk. Had two threads used
        // different keys, at least one value would fail here.
        EXPECT_TRUE(platform.unprotectData(stored[i], plain)) << i;
        EXPECT_EQ(plain, "value " + std::to_string(i));
    }
    // The threads that lost the race must leave no temporary file either: the key is the only
    // entry in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("config/nobrelsync")),
                            std::filesystem::directory_iterator()),
              1);
}
