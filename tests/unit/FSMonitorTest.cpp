/*
 * Runs a real monitor, and the inotify watcher beneath it, on temporary folders and checks which
 * file system changes lead to a notification. The fixture gives a test a sync root, a sibling
 * folder outside it, a queue for the monitor to fill and a channel that captures its log. A test
 * usually prepares files, starts the monitor, makes one change, then takes from the queue or
 * checks that it stays empty. Because the monitor works on another thread, expected results are
 * waited for with a time limit. The tests at the end call the watcher directly, with neither
 * thread nor queue.
 */
#include "local/DirChangeNotification.h"
#include "local/FSMonitor.h"
#include "platform/LinuxDirectoryWatcher.h"
#include "platform/LinuxPlatform.h"
#include "support/Timing.h"
#include "tests/support/TempDir.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/NotificationQueue.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Nobrel::Platform::DirectoryWatcher;
using Nobrel::Platform::LinuxDirectoryWatcher;
using Nobrel::Platform::LinuxPlatform;
using Nobrel::Platform::Platform;
using Nobrel::Sync::DirChangeNotification;
using Nobrel::Sync::FSMonitor;
using Nobrel::Test::TempDir;
using Nobrel::Test::writeFile;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/// Keeps what the loggers under test write.
class CaptureChannel : public Poco::Channel
{
public:
    // Called on whichever thread logs, which can be the monitor's while the test reads the lines,
    // so the list is touched only under the mutex.
    void log(const Poco::Message& message) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.push_back({message.getSource(), message.getText()});
    }

    // Returns copies in the order they were logged, so a caller can compare a whole sequence
    // without holding the lock.
    std::vector<std::string> texts(const std::string& source) const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        std::vector<std::string> out;
        for (const auto& [from, text] : _lines)
            if (from == source)
                out.push_back(text);
        return out;
    }

    // Takes no lock of its own: texts() already locks the mutex, and locking a std::mutex twice on
    // one thread would deadlock. A line counts once even if it contains part several times.
    int countContaining(const std::string& source, const std::string& part) const
    {
        int n = 0;
        for (const std::string& text : texts(source))
            n += text.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::pair<std::string, std::string>> _lines;
};

/// Rewrites the start of a file in place: the size never changes, not even for
/// a moment (no truncation).
void overwriteInPlace(const std::string& path, const std::string& text)
{
    // Without O_TRUNC the old content stays until it is overwritten, and without O_CREAT the file
    // has to exist already.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// The directory iterator holds a descriptor of its own while it counts, so the number is one
// higher than the caller might expect. That does not matter for comparing two calls, which is the
// use made of it.
int openDescriptors()
{
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

/// Polls cond every 20 ms for up to 5 s.
bool eventually(const std::function<bool()>& cond)
{
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;)
    {
        if (cond())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    // One more look after the deadline, for a condition that became true during the last sleep or
    // that itself takes long to evaluate.
    return cond();
}

// Changes only the watcher factory, so code that asks the platform for a watcher gets a capped one
// while the rest behaves as on Linux.
class LimitedPlatform : public LinuxPlatform
{
public:
    explicit LimitedPlatform(std::size_t maxWatches) : _maxWatches(maxWatches) {}
    std::unique_ptr<DirectoryWatcher> createDirectoryWatcher() override
    {
        return std::make_unique<LinuxDirectoryWatcher>(_maxWatches);
    }

private:
    std::size_t _maxWatches;
};

/// Short timings and a watch-limited platform for one test, restored after.
class ScopedLimitedWatching
{
public:
    // Construct it before the monitor: locals are destroyed in reverse order, so the monitor is
    // gone before the platform and timings are put back.
    ScopedLimitedWatching(std::size_t maxWatches, int loopWaitMs) : _saved(Nobrel::Timing::current())
    {
        // Starts from the current timings, so only the loop wait differs from what other tests run
        // with.
        Nobrel::Timing fast = _saved;
        fast.loopWaitMs = loopWaitMs;
        Nobrel::Timing::set(fast);
        Platform::setInstance(std::make_shared<LimitedPlatform>(maxWatches));
    }
    // Runs also when an ASSERT leaves the test early, so the cap and the short wait do not leak
    // into later tests of the same process.
    ~ScopedLimitedWatching()
    {
        Platform::setInstance(nullptr);
        Nobrel::Timing::set(_saved);
    }

private:
    const Nobrel::Timing _saved;
};

// The queue and the channel belong to the fixture while monitors are locals of the test body, so
// both outlive any monitor that uses them.
class FSMonitorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // AutoPtr takes over the reference that new created; the loggers add their own when the
        // channel is set.
        channel = new CaptureChannel;
        for (const char* name : {"FSMonitor", "Sync"})
        {
            Poco::Logger::get(name).setChannel(channel);
            // Trace is the lowest priority used, so the level filters nothing out and tests can
            // count lines of any kind.
            Poco::Logger::get(name).setLevel(Poco::Message::PRIO_TRACE);
        }
        root = dir.file("sync");
        // Both folders lie in the same temporary folder, so a rename between them stays on one
        // file system and moves the folder itself instead of failing.
        outside = dir.file("outside");
        fs::create_directories(root);
        fs::create_directories(outside);
    }

    // Poco loggers live as long as the process, so they have to let go of this test's channel
    // before the next test.
    void TearDown() override
    {
        for (const char* name : {"FSMonitor", "Sync"})
            Poco::Logger::get(name).setChannel(nullptr);
    }

    /// Takes one notification, waiting up to 5 s for it.
    bool takeNotification()
    {
        // The AutoPtr takes ownership of the dequeued notification; it is null when the 5 s pass
        // without one. A notification of another type also counts as failure.
        Poco::AutoPtr<Poco::Notification> n(queue.waitDequeueNotification(5000));
        return n && dynamic_cast<DirChangeNotification*>(n.get()) != nullptr;
    }

    /// True when no notification arrives within a short while.
    bool staysQuiet(long ms = 400)
    {
        // A notification that does arrive is removed from the queue, so a failed check does not
        // leave it behind for the next one.
        Poco::AutoPtr<Poco::Notification> n(queue.waitDequeueNotification(ms));
        return !n;
    }

    // The brackets around the path make the match exact, so errors about a folder below or beside
    // the root are not counted.
    int registrationErrors() const
    {
        return channel->countContaining("FSMonitor", "registering watch handles for dir [" + root + "]");
    }

    TempDir dir;
    std::string root;
    std::string outside;
    Poco::NotificationQueue queue;
    Poco::AutoPtr<CaptureChannel> channel;
};

// Splitting a case in two keeps the preparation out of the result: before finishes ahead of
// start(), so only change can wake the monitor.
struct ChangeCase
{
    const char* name;
    std::function<void(const std::string&)> before; ///< runs before start()
    std::function<void(const std::string&)> change; ///< runs while watched
};

// Covers names appearing, changing and vanishing as well as content. The same-size edits show that
// a wake-up does not depend on a new size, and the deep cases that subfolders get watches of their
// own.
const ChangeCase kWakingChanges[] = {
    {"new file", [](const std::string&) {}, [](const std::string& r) { writeFile(r + "/new.txt", "x"); }},
    {"same-size edit",
     [](const std::string& r) { writeFile(r + "/doc.txt", "abcdef"); },
     [](const std::string& r) { overwriteInPlace(r + "/doc.txt", "ABCDEF"); }},
    {"append",
     [](const std::string& r) { writeFile(r + "/log.txt", "a"); },
     [](const std::string& r) { std::ofstream(r + "/log.txt", std::ios::app) << "b"; }},
    {"rename file",
     [](const std::string& r) { writeFile(r + "/a.txt", "x"); },
     [](const std::string& r) { fs::rename(r + "/a.txt", r + "/b.txt"); }},
    {"delete file",
     [](const std::string& r) { writeFile(r + "/a.txt", "x"); },
     [](const std::string& r) { fs::remove(r + "/a.txt"); }},
    {"delete empty folder",
     [](const std::string& r) { fs::create_directory(r + "/empty"); },
     [](const std::string& r) { fs::remove(r + "/empty"); }},
    {"five levels down",
     [](const std::string& r) { fs::create_directories(r + "/1/2/3/4/5"); },
     [](const std::string& r) { writeFile(r + "/1/2/3/4/5/deep.txt", "x"); }},
    {"same-size edit five levels down",
     [](const std::string& r) {
         fs::create_directories(r + "/1/2/3/4/5");
         writeFile(r + "/1/2/3/4/5/deep.txt", "1234");
     },
     [](const std::string& r) { overwriteInPlace(r + "/1/2/3/4/5/deep.txt", "4321"); }},
};

// Changes that leave names and content alone. Reading and the lock probe matter most, because a
// scan does both: if they woke the monitor, each scan would trigger the next.
const ChangeCase kSilentChanges[] = {
    {"times only (utimensat)",
     [](const std::string& r) { writeFile(r + "/a.txt", "x"); },
     [](const std::string& r) {
         // The first entry is the access time and the second the modification time. Both are fixed
         // moments long past, so the times really change.
         timespec times[2] = {{1000000, 0}, {2000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (r + "/a.txt").c_str(), times, 0), 0);
     }},
    {"chmod",
     [](const std::string& r) { writeFile(r + "/a.txt", "x"); },
     [](const std::string& r) { ASSERT_EQ(::chmod((r + "/a.txt").c_str(), 0400), 0); }},
    {"times of a folder",
     [](const std::string& r) { fs::create_directory(r + "/sub"); },
     [](const std::string& r) { ASSERT_EQ(::utimensat(AT_FDCWD, (r + "/sub").c_str(), nullptr, 0), 0); }},
    {"read",
     [](const std::string& r) { writeFile(r + "/a.txt", "content"); },
     [](const std::string& r) { EXPECT_EQ(Nobrel::Test::readFile(r + "/a.txt"), "content"); }},
    {"the scan's write-lock probe",
     [](const std::string& r) { writeFile(r + "/a.txt", "x"); },
     [](const std::string& r) { EXPECT_FALSE(Platform::instance().isWriteLocked(r + "/a.txt")); }},
};

} // namespace

TEST_F(FSMonitorTest, NamesAndContentWake)
{
    for (const ChangeCase& c : kWakingChanges)
    {
        SCOPED_TRACE(c.name);
        // The pointer difference is the index in the table, giving wake-0, wake-1 and so on. A
        // folder per case keeps files such as a.txt from one case out of the next.
        const std::string caseRoot = dir.file(std::string("wake-") + std::to_string(&c - kWakingChanges));
        fs::create_directories(caseRoot);
        c.before(caseRoot);
        FSMonitor monitor(caseRoot, queue);
        ASSERT_TRUE(monitor.start());
        c.change(caseRoot);
        EXPECT_TRUE(takeNotification());
        // Stops before clearing, so nothing can be queued afterwards. One change may raise several
        // events, and a leftover notification would make the next case pass without a wake-up.
        monitor.stop();
        queue.clear();
    }
}

TEST_F(FSMonitorTest, TimesAttributesAndReadsStayQuiet)
{
    for (const ChangeCase& c : kSilentChanges)
    {
        SCOPED_TRACE(c.name);
        const std::string caseRoot = dir.file(std::string("quiet-") + std::to_string(&c - kSilentChanges));
        fs::create_directories(caseRoot);
        c.before(caseRoot);
        FSMonitor monitor(caseRoot, queue);
        ASSERT_TRUE(monitor.start());
        c.change(caseRoot);
        // Waits out the full 400 ms when the case passes, since silence can only be shown by
        // waiting.
        EXPECT_TRUE(staysQuiet());
        monitor.stop();
        queue.clear();
    }
}

// Notifications are merged: while one is waiting in the queue, further events must not add
// another, because a single scan covers them all.
TEST_F(FSMonitorTest, TenCopiedFilesLeaveOneNotification)
{
    for (int i = 0; i < 10; ++i)
        writeFile(outside + "/f" + std::to_string(i), std::string(1000 + i, 'x'));
    FSMonitor monitor(root, queue);
    ASSERT_TRUE(monitor.start());
    for (int i = 0; i < 10; ++i)
        fs::copy_file(outside + "/f" + std::to_string(i), root + "/f" + std::to_string(i));

    // Reads the size without taking anything, since an emptied queue would rightly receive a
    // second notification.
    ASSERT_TRUE(eventually([&] { return queue.size() >= 1; }));
    // Let the monitor see every event of the copies; nobody drains meanwhile.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(queue.size(), 1);
    monitor.stop();
}

// The file is created and opened before start(), so the write is the only event. A monitor that
// waited for the close would miss programs that keep a file open for hours.
TEST_F(FSMonitorTest, WriteToFileHeldOpenWakesBeforeClose)
{
    const std::string path = root + "/db";
    writeFile(path, "");
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FSMonitor monitor(root, queue);
    ASSERT_TRUE(monitor.start());
    ASSERT_EQ(::write(fd, "row", 3), 3);
    EXPECT_TRUE(takeNotification());
    ::close(fd);
    monitor.stop();
}

TEST_F(FSMonitorTest, FoldersAppearingAfterStartAreWatched)
{
    FSMonitor monitor(root, queue);
    ASSERT_TRUE(monitor.start());

    fs::create_directory(root + "/later");
    // Takes the notification for the folder first, so that the next one has to come from the file
    // inside it.
    ASSERT_TRUE(takeNotification());
    writeFile(root + "/later/file.txt", "x");
    EXPECT_TRUE(takeNotification()) << "a folder created after start";

    // Nested folders made in one go: the inner ones exist before any watch on
    // their parent, so only listing them when the watch is added finds them.
    fs::create_directories(root + "/burst/x/y/z");
    writeFile(root + "/burst/x/y/z/early.txt", "x");
    ASSERT_TRUE(takeNotification());
    // Waits for the burst to settle, so that the next notification can be put down to late.txt.
    ASSERT_TRUE(eventually([&] { return queue.size() == 0 && staysQuiet(300); }));
    writeFile(root + "/burst/x/y/z/late.txt", "x");
    EXPECT_TRUE(takeNotification()) << "a folder created with content before its watch";
    monitor.stop();
}

TEST_F(FSMonitorTest, FolderMovedInFromOutsideIsWatchedWithItsContent)
{
    fs::create_directories(outside + "/album/2019");
    writeFile(outside + "/album/2019/a.jpg", "jpg");
    FSMonitor monitor(root, queue);
    ASSERT_TRUE(monitor.start());

    // The move raises an event for album alone; 2019 and a.jpg arrive silently, so the watcher has
    // to walk the moved tree to watch them.
    fs::rename(outside + "/album", root + "/album");
    ASSERT_TRUE(takeNotification());
    overwriteInPlace(root + "/album/2019/a.jpg", "JPG");
    EXPECT_TRUE(takeNotification());
    monitor.stop();
}

TEST_F(FSMonitorTest, FolderMovedOutIsNoLongerWatched)
{
    fs::create_directories(root + "/old/inner");
    FSMonitor monitor(root, queue);
    ASSERT_TRUE(monitor.start());

    // An inotify watch follows the folder and not its path, so without removing the watches of old
    // and inner the writes below would still wake the monitor.
    fs::rename(root + "/old", outside + "/old");
    ASSERT_TRUE(takeNotification());
    ASSERT_TRUE(staysQuiet(200));
    writeFile(outside + "/old/inner/file.txt", "x");
    writeFile(outside + "/old/file.txt", "x");
    EXPECT_TRUE(staysQuiet());
    monitor.stop();
}

TEST_F(FSMonitorTest, FolderRenamedInsideKeepsWatchingUnderItsNewName)
{
    fs::create_directories(root + "/a/b");
    FSMonitor monitor(root, queue);
    ASSERT_TRUE(monitor.start());

    // The watches on a and b survive the rename, but the paths kept for them are now wrong. With
    // the stale path, the folder created below would be looked for under a/b/new, which does not
    // exist.
    fs::rename(root + "/a", root + "/c");
    ASSERT_TRUE(takeNotification());
    writeFile(root + "/c/b/file.txt", "x");
    ASSERT_TRUE(takeNotification());
    // A folder made below the renamed one must be watched at its real path.
    fs::create_directory(root + "/c/b/new");
    ASSERT_TRUE(takeNotification());
    writeFile(root + "/c/b/new/file.txt", "x");
    EXPECT_TRUE(takeNotification());
    monitor.stop();
}

TEST_F(FSMonitorTest, SymbolicLinksToFoldersAreNotFollowed)
{
    // This link is met when the tree is listed at start, the later one through a creation event;
    // the two paths must both refuse to follow it.
    fs::create_directory_symlink(outside, root + "/early-link");
    FSMonitor monitor(root, queue);
    ASSERT_TRUE(monitor.start());

    fs::create_directory_symlink(outside, root + "/late-link");
    ASSERT_TRUE(takeNotification()) << "a new link is a new name";
    ASSERT_TRUE(staysQuiet(200));
    writeFile(outside + "/file.txt", "x");
    fs::create_directory(outside + "/sub");
    EXPECT_TRUE(staysQuiet());
    monitor.stop();
}

TEST_F(FSMonitorTest, StopWhileWaitingReturnsAndLogsBothLines)
{
    FSMonitor monitor(root, queue);
    ASSERT_TRUE(monitor.start());
    // Read straight after start() without waiting, so the line has to be logged before start()
    // returns.
    EXPECT_EQ(channel->countContaining("FSMonitor", "FS Win32 Monitor process starting"), 1);

    // The monitor waits without a time limit here, so stop() returns only if
    // it interrupts that wait; the bound just turns a hang into a failure.
    auto stopped = std::async(std::launch::async, [&] { return monitor.stop(); });
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    // Compares the whole list, so the order matters and any additional line under this source
    // fails the test.
    EXPECT_EQ(channel->texts("Sync"),
              (std::vector<std::string>{"Shutdown FSMonitor Thread", "FSMonitor Thread exited"}));

    writeFile(root + "/after-stop.txt", "x");
    EXPECT_TRUE(staysQuiet(300));
}

TEST_F(FSMonitorTest, RemovedRootIsRetriedWithoutSpinningOrLeaking)
{
    writeFile(root + "/a.txt", "x");
    FSMonitor monitor(root, queue);
    ASSERT_TRUE(monitor.start());

    fs::remove_all(root);
    // Waits for the second error before counting descriptors, so the baseline is taken once
    // retrying is under way and a leak per attempt shows up at the third.
    ASSERT_TRUE(eventually([&] { return registrationErrors() >= 2; }));
    const int descriptors = openDescriptors();
    ASSERT_TRUE(eventually([&] { return registrationErrors() >= 3; }));
    // Paced retries: a spinning loop would have logged thousands by now.
    EXPECT_LE(registrationErrors(), 4);
    EXPECT_EQ(openDescriptors(), descriptors) << "a failed registration left something open";
    // Error 2 is ENOENT. The count has to equal that of all registration errors, so each of them
    // must carry this code.
    EXPECT_EQ(channel->countContaining("FSMonitor", "[Nobrel::Sync::FSMonitor::process] Error 2 registering "
                                                    "watch handles for dir [" + root + "]"),
              registrationErrors());

    // The folder comes back: whatever happened meanwhile needs a scan.
    queue.clear();
    // The new folder has the old path but is another inode, so the earlier watch cannot serve it
    // and a fresh registration has to succeed.
    fs::create_directories(root);
    writeFile(root + "/back.txt", "x");
    ASSERT_TRUE(takeNotification());
    ASSERT_TRUE(eventually([&] { return queue.size() == 0 && staysQuiet(300); }));
    writeFile(root + "/b.txt", "x");
    EXPECT_TRUE(takeNotification()) << "watching again after the folder came back";

    auto stopped = std::async(std::launch::async, [&] { return monitor.stop(); });
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

TEST_F(FSMonitorTest, StopDuringRetryPauseReturns)
{
    FSMonitor monitor(dir.file("missing"), queue);
    // start() succeeds although the folder is missing, because registering happens later in the
    // loop, where a failure is retried.
    ASSERT_TRUE(monitor.start());
    ASSERT_TRUE(eventually([&] { return channel->countContaining("FSMonitor", "registering watch handles") >= 1; }));
    auto stopped = std::async(std::launch::async, [&] { return monitor.stop(); });
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(channel->texts("Sync"),
              (std::vector<std::string>{"Shutdown FSMonitor Thread", "FSMonitor Thread exited"}));
}

TEST_F(FSMonitorTest, WatchLimitFallsBackToPeriodicRescans)
{
    for (const char* name : {"a", "b", "c"})
        fs::create_directories(root + "/" + name + "/deeper");
    // The root and six subfolders would need seven watches and the cap is 2, so the monitor cannot
    // rely on events alone and wakes every 150 ms instead.
    ScopedLimitedWatching limited(2, 150);

    FSMonitor monitor(root, queue);
    ASSERT_TRUE(monitor.start());
    // One at once, then one per interval although nothing changes.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(takeNotification()) << "notification " << i;
    monitor.stop();
    // The limit is logged once, although several rescans have happened by now.
    EXPECT_EQ(channel->countContaining("FSMonitor", "limit of watches is reached"), 1);
}

// --- the watcher itself ------------------------------------------------------

TEST_F(FSMonitorTest, WatcherReportsLimitAndKeepsWatchingWhatItCan)
{
    fs::create_directories(root + "/a");
    LinuxDirectoryWatcher roomy;
    int code = 0;
    ASSERT_TRUE(roomy.watch(root, code));
    EXPECT_FALSE(roomy.limitReached());

    // root and a fill the cap; the limit is met only when b appears.
    LinuxDirectoryWatcher capped(2);
    ASSERT_TRUE(capped.watch(root, code));
    EXPECT_FALSE(capped.limitReached());
    fs::create_directory(root + "/b");
    // The root's own watch reports the creation of b, even though there is no watch left for b
    // itself.
    EXPECT_EQ(capped.wait(5000), DirectoryWatcher::WaitResult::Changed);
    EXPECT_TRUE(capped.limitReached());
    writeFile(root + "/a/still-watched.txt", "x");
    EXPECT_EQ(capped.wait(5000), DirectoryWatcher::WaitResult::Changed);

    // Over the cap from the start: watching still succeeds for the root.
    fs::create_directory(root + "/c");
    // Four folders, the root with a, b and c, compete for two watches here.
    LinuxDirectoryWatcher small(2);
    ASSERT_TRUE(small.watch(root, code));
    EXPECT_TRUE(small.limitReached());
}

// A failed watch() reports the errno value and leaves the watcher usable: a wait on it then times
// out instead of blocking or failing.
TEST_F(FSMonitorTest, WatcherFailsOnRootsItCannotWatch)
{
    writeFile(root + "/file", "x");
    struct Case
    {
        std::string path;
        int code;
    } cases[] = {{dir.file("missing"), ENOENT}, {root + "/file", ENOTDIR}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        LinuxDirectoryWatcher watcher;
        int code = 0;
        EXPECT_FALSE(watcher.watch(c.path, code));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(watcher.wait(0), DirectoryWatcher::WaitResult::TimedOut);
    }
}

TEST_F(FSMonitorTest, WatcherStopIsStickyAndRootRemovalIsAnError)
{
    LinuxDirectoryWatcher watcher;
    int code = 0;
    ASSERT_TRUE(watcher.watch(root, code));
    // fs::remove deletes only an empty folder, so nothing may be created in the root before this.
    fs::remove(root);
    EXPECT_EQ(watcher.wait(5000), DirectoryWatcher::WaitResult::Error);
    EXPECT_EQ(watcher.wait(5000), DirectoryWatcher::WaitResult::Error) << "until watched again";

    watcher.stop();
    // -1 means no time limit, so this returns only because stop() is remembered from before the
    // wait. It also outranks the error state, and a second wait does not use it up.
    EXPECT_EQ(watcher.wait(-1), DirectoryWatcher::WaitResult::Stopped);
    EXPECT_EQ(watcher.wait(-1), DirectoryWatcher::WaitResult::Stopped);
}

TEST_F(FSMonitorTest, WatcherRecoversFoldersMissedInAQueueOverflow)
{
    long queued = 0;
    // The value stays 0 if the file cannot be read, and the test is then skipped, as it is for
    // limits over 100000.
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    if (queued <= 0 || queued > 100000)
        GTEST_SKIP() << "event queue too large to overflow quickly: " << queued;

    LinuxDirectoryWatcher watcher;
    int code = 0;
    ASSERT_TRUE(watcher.watch(root, code));
    // Each file raises a create and a close-after-write: enough to overflow.
    for (long i = 0; i <= queued / 2 + 1; ++i)
    {
        // With a limit of 16384 the loop runs from 0 to 8193, so 8194 files raise 16388 events.
        // Nothing calls wait() meanwhile, so the kernel queue fills up.
        int fd = ::open((root + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // The queue is full by now, so the creation of this folder is dropped and only a new listing
    // after the overflow can find it.
    fs::create_directory(root + "/lost");
    EXPECT_EQ(watcher.wait(5000), DirectoryWatcher::WaitResult::Changed);
    while (watcher.wait(200) == DirectoryWatcher::WaitResult::Changed)
    {
    }
    // The earlier events are drained, so this wakes the watcher only if lost received a watch
    // during recovery.
    writeFile(root + "/lost/file.txt", "x");
    EXPECT_EQ(watcher.wait(5000), DirectoryWatcher::WaitResult::Changed);
}
