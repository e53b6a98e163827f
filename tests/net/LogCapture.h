#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>

#include <mutex>
#include <string>
#include <vector>

namespace Nobrel::Test {

/// Collects the lines of one logger (and its children) at trace level while it
/// exists; the logger's previous channel and level come back afterwards.
class LogCapture
{
public:
    explicit LogCapture(const std::string& loggerName = "root");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    struct Line
    {
        int priority;
        std::string text;
    };

    std::vector<Line> lines() const;
    /// Every captured text joined with line breaks.
    std::string all() const;
    /// True when a line of that priority has exactly this text.
    bool has(int priority, const std::string& text) const;
    /// Lines of that priority that contain the piece.
    int count(int priority, const std::string& piece) const;

private:
    class Channel;
    std::string _loggerName;
    Poco::AutoPtr<Channel> _channel;
    Poco::Channel::Ptr _previousChannel;
    int _previousLevel;
};

} // namespace Nobrel::Test
