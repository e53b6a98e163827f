/*
 * Watches the sync folders with inotify and reports which files were written into. A watch covers
 * a single directory, so each folder of a tree gets its own, and _folders leads from its
 * descriptor back to client and path. take() drains the waiting events without blocking, turning
 * file changes into writes and new or moved folders into fresh watches.
 */
#include "tests/torture/FolderWatch.h"

#include <cstring>
#include <filesystem>

#include <sys/inotify.h>
#include <unistd.h>

namespace Nobrel::Torture {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t MASK = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR | IN_DONT_FOLLOW;

} // namespace

FolderWatch::FolderWatch() : _fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
}

FolderWatch::~FolderWatch()
{
    if (_fd >= 0)
        ::close(_fd);
}

void FolderWatch::addTree(int client, const std::string& folder)
{
    // Watching before listing means a subfolder made meanwhile is either listed or reported as an
    // event. For a directory already watched, inotify returns the same descriptor, so a rescan
    // just refreshes its path.
    const int wd = ::inotify_add_watch(_fd, folder.c_str(), MASK);
    if (wd < 0)
        return;
    _folders[wd] = {client, folder};
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    {
        std::error_code typeError;
        if (it->symlink_status(typeError).type() == fs::file_type::directory)
            addTree(client, it->path().string());
    }
}

void FolderWatch::watchTree(int client, const std::string& root)
{
    _roots[client] = root;
    addTree(client, root);
}

std::vector<FolderWatch::Write> FolderWatch::take()
{
    std::vector<Write> writes;
    if (_fd < 0)
        return writes;
    std::vector<int> moved;
    alignas(inotify_event) char buffer[65536];
    for (;;)
    {
        const ssize_t n = ::read(_fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;)
        {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Records vary in length: len bytes of name follow the fixed part.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const auto folder = _folders.find(event->wd);
            if (folder == _folders.end() || event->len == 0)
                continue;
            const int client = folder->second.first;
            const std::string path = folder->second.second + "/" + event->name;
            if (event->mask & IN_ISDIR)
            {
                // A folder that came or moved: watch it (and what it holds). A
                // move also leaves the paths of the folders below it stale, so
                // the whole tree is looked at again.
                if (event->mask & IN_CREATE)
                    addTree(client, path);
                else
                    moved.push_back(client);
            }
            else if (event->mask & IN_MODIFY)
                writes.push_back({client, path});
        }
    }
    // Done once the queue is empty, from the root that watchTree() recorded.
    for (int client : moved)
        addTree(client, _roots[client]);
    return writes;
}

} // namespace Nobrel::Torture
