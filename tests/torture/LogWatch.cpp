/*
 * Follows a log file from its present end and returns as soon as a list of texts has shown up in
 * order. An inotify watch wakes the loop, which drains the events, checks whether the path still
 * names the same file and reads on from the offset it has reached. Text that may belong to an
 * unfinished match is carried from one read to the next.
 */
#include "tests/torture/LogWatch.h"

#include <chrono>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Nobrel::Torture {

bool waitForLogLines(const std::string& log, const std::vector<std::string>& patterns, int timeoutMs)
{
    const int notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify < 0)
        return false;
    int file = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    // Lines already in the log do not count: reading starts at its present size, or at 0 when
    // there is no file yet.
    off_t offset = file >= 0 && ::fstat(file, &st) == 0 ? st.st_size : 0;
    ::inotify_add_watch(notify, log.c_str(), IN_MODIFY);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string carry;
    std::size_t matched = 0;
    bool found = patterns.empty();
    while (!found)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        // The short poll also covers a rotation, which the watch does not follow.
        pollfd p{notify, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left < 5 ? left : 5));
        char events[4096];
        // The descriptor does not block, so this empties the queue and ends. Events left in it
        // would make the next poll return at once.
        while (::read(notify, events, sizeof events) > 0)
        {
        }
        struct stat now{};
        if (::stat(log.c_str(), &now) != 0)
            continue;
        if (file < 0 || now.st_ino != st.st_ino || now.st_size < offset)
        {
            if (file >= 0)
                ::close(file);
            file = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
            if (file < 0 || ::fstat(file, &st) != 0)
                continue;
            // The old offset means nothing in a replaced or shortened file.
            offset = 0;
            ::inotify_add_watch(notify, log.c_str(), IN_MODIFY);
        }
        char buffer[65536];
        ssize_t n;
        while ((n = ::pread(file, buffer, sizeof buffer, offset)) > 0)
        {
            offset += n;
            carry.append(buffer, static_cast<std::size_t>(n));
            // One read may hold several patterns. Erasing through each match lets the next pattern
            // count only after it: waiting for "a" then "b", the text "b a" leaves "b" still
            // awaited.
            for (std::size_t at = 0; matched < patterns.size() &&
                                     (at = carry.find(patterns[matched])) != std::string::npos;)
                carry.erase(0, at + patterns[matched++].size());
            if (matched == patterns.size())
            {
                found = true;
                break;
            }
            // Keep only what a line split across two reads needs.
            if (carry.size() > patterns[matched].size())
                carry.erase(0, carry.size() - patterns[matched].size());
        }
    }
    if (file >= 0)
        ::close(file);
    ::close(notify);
    return found;
}

} // namespace Nobrel::Torture
