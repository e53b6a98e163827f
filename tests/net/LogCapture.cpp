/*
 * Swaps a logger's channel for one that stores each message in memory, and puts the old channel
 * and level back on destruction. Messages may arrive from other threads, so a mutex guards the
 * store. lines() copies it under that lock and the other queries search such a copy, so a search
 * never blocks a thread that is logging.
 */
#include "tests/net/LogCapture.h"

#include <Poco/Logger.h>
#include <Poco/Message.h>

namespace Nobrel::Test {

class LogCapture::Channel : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back({message.getPriority(), message.getText()});
    }

    mutable std::mutex mutex;
    std::vector<Line> lines;
};

LogCapture::LogCapture(const std::string& loggerName) : _loggerName(loggerName), _channel(new Channel)
{
    Poco::Logger& logger = Poco::Logger::get(_loggerName);
    // Both values have to be read before they are replaced, or the destructor would put the
    // capture's own channel and trace level back.
    _previousChannel = logger.getChannel();
    _previousLevel = logger.getLevel();
    logger.setChannel(_channel);
    logger.setLevel(Poco::Message::PRIO_TRACE);
}

LogCapture::~LogCapture()
{
    Poco::Logger& logger = Poco::Logger::get(_loggerName);
    logger.setChannel(_previousChannel);
    logger.setLevel(_previousLevel);
}

std::vector<LogCapture::Line> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(_channel->mutex);
    return _channel->lines;
}

std::string LogCapture::all() const
{
    std::string text;
    for (const Line& line : lines())
        text += line.text + "\n";
    return text;
}

bool LogCapture::has(int priority, const std::string& text) const
{
    for (const Line& line : lines())
    {
        if (line.priority == priority && line.text == text)
            return true;
    }
    return false;
}

int LogCapture::count(int priority, const std::string& piece) const
{
    int n = 0;
    for (const Line& line : lines())
    {
        if (line.priority == priority && line.text.find(piece) != std::string::npos)
            ++n;
    }
    return n;
}

} // namespace Nobrel::Test
