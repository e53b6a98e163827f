/*
 * Stamps each text with the local time and puts the line in the log file, on the console if _echo
 * is set, and in _lines. Searches by matching() go through _lines and never read the file back.
 */
#include "tests/torture/EventLog.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace Nobrel::Torture {

EventLog::EventLog(const std::string& file) : _out(file, std::ios::app)
{
}

std::string EventLog::clock()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d:%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms));
    return text;
}

void EventLog::add(const std::string& text)
{
    std::string line = clock() + " " + text;
    // std::endl flushes every line, so the log is up to date even if the driver is killed next.
    _out << line << std::endl;
    if (_echo)
        std::printf("    %s\n", line.c_str());
    _lines.push_back(std::move(line));
}

std::vector<std::string> EventLog::matching(const std::vector<std::string>& needles, std::size_t max) const
{
    std::vector<std::string> out;
    for (const std::string& line : _lines)
    {
        for (const std::string& needle : needles)
        {
            if (!needle.empty() && line.find(needle) != std::string::npos)
            {
                out.push_back(line);
                // One hit is enough; a line containing several needles is listed once.
                break;
            }
        }
    }
    // Drops the oldest hits: with 5 found and max 3, the first 2 go.
    if (out.size() > max)
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(max));
    return out;
}

} // namespace Nobrel::Torture
