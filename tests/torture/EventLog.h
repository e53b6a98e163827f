#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace Nobrel::Torture {

/// What the driver did, with the clock time in the clients' log format
/// ("HH:MM:SS:mmm"), so that a failure can be laid beside their logs. Kept in
/// memory and written to a file as it goes. Not safe for concurrent use.
class EventLog
{
public:
    explicit EventLog(const std::string& file);

    void add(const std::string& text);
    /// Also print every event as it happens.
    void setEcho(bool echo) { _echo = echo; }
    const std::vector<std::string>& lines() const { return _lines; }
    /// The last max lines that contain any of needles.
    std::vector<std::string> matching(const std::vector<std::string>& needles, std::size_t max) const;

    /// The current local time as "HH:MM:SS:mmm".
    static std::string clock();

private:
    std::ofstream _out;
    std::vector<std::string> _lines;
    bool _echo = false;
};

} // namespace Nobrel::Torture
