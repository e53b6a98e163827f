#include "platform/LinuxDirectoryWatcher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Nobrel::Platform {

namespace {

// Names and content. IN_MODIFY as well as IN_CLOSE_WRITE: a program that keeps a
// file open (a database, a log) never closes it, and an edit that keeps the size
// must still be seen. IN_ATTRIB, IN_ACCESS, IN_OPEN and IN_CLOSE_NOWRITE are left
// out on purpose: touching times or modes, and the scan's own read-only probes,
// must not wake anyone.
constexpr std::uint32_t kChangeMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF
                                      | IN_MOVE_SELF | IN_CLOSE_WRITE | IN_MODIFY;

// The events one wait() drains at most before it answers; a busy writer cannot
// keep it reading forever.
constexpr int kMaxReadsPerWait = 16;

// Without an eventfd, stop() is noticed by polling the flag this often.
constexpr int kStopPollMs = 100;

bool isFolderEntry(int dirFd, const dirent* entry)
{
    if (entry->d_type == DT_DIR)
        return true;
    if (entry->d_type != DT_UNKNOWN)
        return false; // DT_LNK included: links are never followed
    struct stat st;
    return ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool isDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

LinuxDirectoryWatcher::LinuxDirectoryWatcher(std::size_t maxWatches) : _maxWatches(maxWatches)
{
    _stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

LinuxDirectoryWatcher::~LinuxDirectoryWatcher()
{
    closeWatches();
    if (_stopFd >= 0)
        ::close(_stopFd);
}

bool LinuxDirectoryWatcher::watch(const std::string& root, int& errorCode)
{
    closeWatches();
    _state = State::Idle;
    _root = root;
    _limitReached = false;

    _inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (_inotifyFd < 0)
    {
        errorCode = errno;
        // Out of inotify instances is the same situation as out of watches: the
        // caller has to rescan on its own.
        if (errorCode == EMFILE || errorCode == ENFILE)
            _limitReached = true;
        return false;
    }
    _rootWd = addWatch(root, true);
    if (_rootWd < 0)
    {
        errorCode = errno;
        closeWatches();
        return false;
    }

    std::vector<std::string> below;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        if (DIR* dir = ::fdopendir(fd))
        {
            while (const dirent* entry = ::readdir(dir))
            {
                if (!isDotOrDotDot(entry->d_name) && isFolderEntry(::dirfd(dir), entry))
                    below.push_back(root + "/" + entry->d_name);
            }
            ::closedir(dir);
        }
        else
        {
            ::close(fd);
        }
    }
    for (const std::string& folder : below)
        addTree(folder);

    _state = State::Watching;
    return true;
}

DirectoryWatcher::WaitResult LinuxDirectoryWatcher::wait(int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));

    for (;;)
    {
        if (_stopped)
            return WaitResult::Stopped;
        if (_state == State::Broken)
            return WaitResult::Error;

        int pollMs = -1;
        if (timeoutMs >= 0)
        {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollMs = static_cast<int>(std::max<decltype(left)>(left, 0));
        }
        if (_stopFd < 0 && (pollMs < 0 || pollMs > kStopPollMs))
            pollMs = kStopPollMs;

        // A negative fd is skipped by poll(): no stop fd, or no watch in place.
        pollfd fds[2] = {{_stopFd, POLLIN, 0}, {_state == State::Watching ? _inotifyFd : -1, POLLIN, 0}};
        int ready = ::poll(fds, 2, pollMs);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            return WaitResult::Error;
        }
        if (_stopped || (fds[0].revents & POLLIN))
            return WaitResult::Stopped;
        if (fds[1].revents != 0)
        {
            bool changed = false;
            readEvents(changed);
            if (_state == State::Broken)
            {
                // The root is gone or moved away: watching what is left of it
                // would only report changes outside the sync folder.
                closeWatches();
                return WaitResult::Error;
            }
            if (changed)
                return WaitResult::Changed;
            // Only bookkeeping events (a removed subfolder's watch): keep waiting.
        }
        if (timeoutMs >= 0 && Clock::now() >= deadline)
            return WaitResult::TimedOut;
    }
}

void LinuxDirectoryWatcher::stop()
{
    _stopped = true;
    if (_stopFd >= 0)
    {
        // The counter is never read, so the fd stays readable: every later
        // wait() returns at once as well.
        const std::uint64_t one = 1;
        ssize_t written = ::write(_stopFd, &one, sizeof one);
        (void)written; // a full counter is readable already
    }
}

bool LinuxDirectoryWatcher::limitReached() const
{
    return _limitReached;
}

void LinuxDirectoryWatcher::closeWatches()
{
    // Closing the instance drops all of its watches in the kernel.
    if (_inotifyFd >= 0)
        ::close(_inotifyFd);
    _inotifyFd = -1;
    _rootWd = -1;
    _folders.clear();
}

int LinuxDirectoryWatcher::addWatch(const std::string& folder, bool isRoot)
{
    if (_maxWatches > 0 && _folders.size() >= _maxWatches)
    {
        errno = ENOSPC;
        _limitReached = true;
        return -1;
    }
    // IN_ONLYDIR with IN_DONT_FOLLOW refuses a folder that was replaced by a
    // link since it was listed. The root alone is resolved: the user chose it.
    std::uint32_t mask = kChangeMask | IN_ONLYDIR | IN_EXCL_UNLINK;
    if (!isRoot)
        mask |= IN_DONT_FOLLOW;
    int wd = ::inotify_add_watch(_inotifyFd, folder.c_str(), mask);
    if (wd < 0)
    {
        if (errno == ENOSPC)
            _limitReached = true;
        return -1;
    }
    _folders[wd] = folder;
    return wd;
}

void LinuxDirectoryWatcher::addTree(const std::string& folder)
{
    // Each folder is watched before it is listed: whatever appears after the
    // listing raises an event, whatever was there before is in the listing.
    std::vector<std::string> pending{folder};
    while (!pending.empty() && !_stopped)
    {
        const std::string current = std::move(pending.back());
        pending.pop_back();
        // Gone, unreadable, a link by now or over the limit: nothing to descend into.
        if (addWatch(current, false) < 0)
            continue;
        int fd = ::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        DIR* dir = ::fdopendir(fd);
        if (!dir)
        {
            ::close(fd);
            continue;
        }
        while (const dirent* entry = ::readdir(dir))
        {
            if (!isDotOrDotDot(entry->d_name) && isFolderEntry(::dirfd(dir), entry))
                pending.push_back(current + "/" + entry->d_name);
        }
        ::closedir(dir);
    }
}

void LinuxDirectoryWatcher::removeTree(const std::string& folder)
{
    const std::string prefix = folder + "/";
    for (auto it = _folders.begin(); it != _folders.end();)
    {
        const std::string& path = it->second;
        if (it->first != _rootWd && (path == folder || path.compare(0, prefix.size(), prefix) == 0))
        {
            ::inotify_rm_watch(_inotifyFd, it->first);
            it = _folders.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

void LinuxDirectoryWatcher::readEvents(bool& changed)
{
    alignas(inotify_event) char buffer[32 * 1024];
    bool overflow = false;
    for (int reads = 0; reads < kMaxReadsPerWait; ++reads)
    {
        ssize_t length = ::read(_inotifyFd, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (length <= 0)
        {
            _state = State::Broken;
            changed = true;
            return;
        }
        for (char* p = buffer; p < buffer + length;)
        {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + event->len;

            if (event->mask & IN_Q_OVERFLOW)
            {
                overflow = true;
                changed = true;
                continue;
            }
            if (event->wd == _rootWd && (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)))
            {
                _state = State::Broken;
                changed = true;
                return;
            }
            if (event->mask & IN_IGNORED)
            {
                _folders.erase(event->wd);
                continue;
            }
            auto it = _folders.find(event->wd);
            if (it == _folders.end())
                continue; // a folder whose watch was removed: moved out of the tree
            changed = true;
            if (!(event->mask & IN_ISDIR) || event->len == 0)
                continue;

            const std::string child = it->second + "/" + event->name;
            // A move inside the tree comes as a move out and a move in: the
            // old watches go, the new path is watched afresh, so every folder's
            // recorded path stays true.
            if (event->mask & IN_MOVED_FROM)
                removeTree(child);
            else if (event->mask & (IN_CREATE | IN_MOVED_TO))
                addTree(child);
        }
    }
    if (overflow)
    {
        // Events were lost, folders created meanwhile may be unwatched: start over.
        int errorCode = 0;
        const std::string root = _root;
        if (!watch(root, errorCode))
            _state = State::Broken;
    }
}

} // namespace Nobrel::Platform
