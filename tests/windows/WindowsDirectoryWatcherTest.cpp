/*
 * Makes real changes in a temporary folder tree and checks which of four results the watcher's
 * wait gives: changed, stopped, timed out or error. The fixture builds the tree first and then
 * starts the watch, so its nested folders are covered without having been created under it. One
 * change can be reported more than once, so tests drain the watcher before the step they measure.
 * Roots that cannot be watched get a test of their own, with a watcher that never had a valid
 * root.
 */
#include "platform/DirectoryWatcher.h"
#include "platform/WindowsDirectoryWatcher.h"
#include "platform/WindowsPath.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <windows.h>

using Nobrel::Platform::DirectoryWatcher;
using Nobrel::Platform::WindowsDirectoryWatcher;
using Nobrel::Test::TempDir;
using Nobrel::Test::writeFile;
namespace WindowsPath = Nobrel::Platform::WindowsPath;
using Result = DirectoryWatcher::WaitResult;
using Clock = std::chrono::steady_clock;

namespace {

// Generous: a change reaches a wine process through wineserver.
constexpr int kChangeMs = 10000;

// Compared through EXPECT_STREQ, so a failure prints "TimedOut" against "Changed" instead of raw
// enum values.
const char* text(Result result)
{
    switch (result)
    {
    case Result::Changed: return "Changed";
    case Result::Stopped: return "Stopped";
    case Result::TimedOut: return "TimedOut";
    case Result::Error: return "Error";
    }
    return "?";
}

// Widened first, so the result does not depend on how the standard library reads narrow
// characters.
std::filesystem::path native(const std::string& path)
{
    return std::filesystem::path(WindowsPath::widen(path));
}

/// Waits until the changes made so far have all been reported.
void drain(DirectoryWatcher& watcher)
{
    // Ends after the first half second without a report. Stopped and Error end the loop as well
    // and do not fail the test here.
    while (watcher.wait(500) == Result::Changed)
    {
    }
}

/// Under wine a folder deleted through the Windows calls stays on disk while
/// anyone (the watcher) holds it open, and nothing tells that it was deleted.
/// What wine then shows is the same folder going away from outside, as a
/// Linux program deletes it: the watcher must notice it all the same.
void removeFolderUnderWine(const std::string& folder)
{
    using UnixName = char*(CDECL*)(const wchar_t*);
    // Only wine exports this function, so a null result is what tells real Windows apart.
    const auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixName)
        return; // Windows: the delete was real
    // The returned name is allocated on the process heap and belongs to the caller. It is freed
    // with HeapFree once the command line holds a copy.
    char* name = unixName(WindowsPath::widen(folder).c_str());
    ASSERT_NE(name, nullptr);
    // The quotes keep a path with spaces as one argument. The string must stay modifiable, as
    // CreateProcessW may write into its command line.
    std::wstring line = L"/bin/rmdir \"" + WindowsPath::widen(name) + L"\"";
    ::HeapFree(::GetProcessHeap(), 0, name);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // An ASSERT here leaves only this helper; the calling test is marked as failed but runs on.
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                 &process));
    ::WaitForSingleObject(process.hProcess, 30000);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
}

class WindowsDirectoryWatcherTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        nested = dir.path() + "\\a\\b";
        std::filesystem::create_directories(native(nested));
        writeFile(nested + "\\existing.txt", "aaaa");
        // Still prints as -1 if watch fails without setting a code.
        int errorCode = -1;
        ASSERT_TRUE(watcher.watch(dir.path(), errorCode)) << errorCode;
        EXPECT_FALSE(watcher.limitReached());
    }

    // Declared before the watcher and so destroyed after it: the watch has ended by the time the
    // folder is cleaned up.
    TempDir dir;
    std::string nested;
    WindowsDirectoryWatcher watcher;
};

} // namespace

TEST_F(WindowsDirectoryWatcherTest, ChangesDeepInTheTreeAreReported)
{
    TempDir outside;
    // The steps build on each other and must keep their order: new.txt is created, renamed and
    // then deleted, and folder c becomes d before it is removed.
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"file created", [&] { writeFile(nested + "\\new.txt", "x"); }},
        {"file written, same size", [&] { writeFile(nested + "\\existing.txt", "bbbb"); }},
        {"file renamed",
         [&] { std::filesystem::rename(native(nested + "\\new.txt"), native(nested + "\\renamed.txt")); }},
        {"file deleted", [&] { std::filesystem::remove(native(nested + "\\renamed.txt")); }},
        {"folder created", [&] { std::filesystem::create_directory(native(nested + "\\c")); }},
        // The new folder is watched as well, however deep.
        {"file created in the new folder", [&] { writeFile(nested + "\\c\\deep.txt", "x"); }},
        {"folder renamed", [&] { std::filesystem::rename(native(nested + "\\c"), native(nested + "\\d")); }},
        {"file created in the renamed folder", [&] { writeFile(nested + "\\d\\deeper.txt", "x"); }},
        {"folder deleted", [&] { std::filesystem::remove_all(native(nested + "\\d")); }},
        // A tree made elsewhere and moved in: its folders were never seen here.
        {"folder moved in",
         [&] {
             std::filesystem::create_directories(native(outside.path() + "\\tree\\x\\y"));
             std::filesystem::rename(native(outside.path() + "\\tree"), native(nested + "\\tree"));
         }},
        {"file created deep in the moved folder", [&] { writeFile(nested + "\\tree\\x\\y\\deep.txt", "x"); }},
    };
    for (const auto& [what, change] : changes)
    {
        // Without this, a late report of the previous step could pass for a report of this one.
        drain(watcher);
        change();
        EXPECT_STREQ(text(watcher.wait(kChangeMs)), "Changed") << what;
    }
}

TEST_F(WindowsDirectoryWatcherTest, ChangesWhileTheCallerIsBusyAreNotLost)
{
    writeFile(dir.path() + "\\one.txt", "1");
    ASSERT_EQ(watcher.wait(kChangeMs), Result::Changed);
    drain(watcher);
    // Between two waits (the caller scanning) nobody waits, and yet:
    writeFile(nested + "\\two.txt", "2");
    // Long enough for the change to arrive while no wait is running; the next wait must still
    // return it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(watcher.wait(kChangeMs), Result::Changed);
}

TEST_F(WindowsDirectoryWatcherTest, TimesOutWhenNothingChanges)
{
    drain(watcher);
    const auto start = Clock::now();
    EXPECT_EQ(watcher.wait(700), Result::TimedOut);
    // Allows 50 ms less than the 700 asked for, as timers and clocks do not agree exactly.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(650));
    EXPECT_EQ(watcher.wait(0), Result::TimedOut);
}

TEST_F(WindowsDirectoryWatcherTest, StopFromAnotherThreadWakesTheWait)
{
    drain(watcher);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        watcher.stop();
    });
    const auto start = Clock::now();
    // Nothing changes in the tree, so only the stop, about 300 ms in, should end this wait. The 30
    // seconds checked below are a loose upper bound for a slow machine.
    const Result result = watcher.wait(-1);
    stopper.join();
    EXPECT_EQ(result, Result::Stopped);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));

    // It stays stopped, also with changes waiting.
    writeFile(dir.path() + "\\after.txt", "x");
    EXPECT_EQ(watcher.wait(-1), Result::Stopped);
    EXPECT_EQ(watcher.wait(0), Result::Stopped);
}

TEST_F(WindowsDirectoryWatcherTest, RootRemovedIsAnError)
{
    // RemoveDirectoryW takes only an empty folder, so the content goes first. Its reports are
    // drained, or the wait below would return Changed before the Error.
    std::filesystem::remove_all(native(dir.path() + "\\a"));
    drain(watcher);
    ASSERT_TRUE(::RemoveDirectoryW(WindowsPath::forFileCall(dir.path()).c_str())) << ::GetLastError();
    removeFolderUnderWine(dir.path());

    EXPECT_STREQ(text(watcher.wait(kChangeMs)), "Error");
    // The error is a lasting state, not a single event: even a wait of 0 gives it again.
    EXPECT_EQ(watcher.wait(0), Result::Error) << "until watched again";
    int errorCode = 0;
    EXPECT_FALSE(watcher.watch(dir.path(), errorCode));
    EXPECT_TRUE(errorCode == ERROR_FILE_NOT_FOUND || errorCode == ERROR_PATH_NOT_FOUND) << errorCode;
    // Made again, the folder is watched again.
    ASSERT_TRUE(std::filesystem::create_directory(native(dir.path())));
    // The same watcher object is used again, so neither the lost root nor the failed watch may
    // leave it unusable.
    ASSERT_TRUE(watcher.watch(dir.path(), errorCode)) << errorCode;
    writeFile(dir.path() + "\\again.txt", "x");
    EXPECT_EQ(watcher.wait(kChangeMs), Result::Changed);
}

TEST(WindowsDirectoryWatcherRootTest, RootThatCannotBeWatched)
{
    TempDir dir;
    writeFile(dir.file("file.txt"), "x");
    WindowsDirectoryWatcher watcher;
    // Never watched: only time passes.
    EXPECT_EQ(watcher.wait(100), Result::TimedOut);

    // Windows tells a missing last name (file not found) from a missing parent folder (path not
    // found); a file given as the root is an invalid directory.
    const std::pair<std::string, int> cases[] = {
        {dir.path() + "\\missing", ERROR_FILE_NOT_FOUND},
        {dir.path() + "\\missing\\deeper", ERROR_PATH_NOT_FOUND},
        {dir.path() + "\\file.txt", ERROR_DIRECTORY},
    };
    for (const auto& [root, expected] : cases)
    {
        int errorCode = 0;
        EXPECT_FALSE(watcher.watch(root, errorCode)) << root;
        EXPECT_EQ(errorCode, expected) << root;
        // A failed first watch leaves the watcher as if never watched: it times out, unlike a root
        // lost later, which gives Error.
        EXPECT_EQ(watcher.wait(100), Result::TimedOut) << root;
    }
}
