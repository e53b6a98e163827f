/*
 * Builds one chain, from formatter through formatting channel to log file, and hangs it on the
 * loggers. The file is tested first and the chain opened before a logger is touched, so a Poco
 * exception on the way returns with the loggers as they were.
 */
#include "app/Logging.h"

#include "platform/Platform.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/FileStream.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/PatternFormatter.h>

namespace Nobrel::Sync {

void setupLogging(const std::string& dataFolder)
{
    Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter("%H:%M:%S:%i [%I] [%T]:%q: %t"));
    formatter->setProperty("times", "local");

    Poco::AutoPtr<Poco::FileChannel> fileChannel(new Poco::FileChannel);
    fileChannel->setProperty("rotation", "2 M");
    fileChannel->setProperty("purgeAge", "2 days");
    // Set last: the purge rule that applies keeps one archived file.
    fileChannel->setProperty("purgeCount", "1");

    // With "/" as separator, "data" and "data/" both give "data/syncclient.log".
    std::string logPath = dataFolder;
    if (logPath.empty() || logPath.back() != Platform::Platform::instance().pathSeparator())
        logPath += Platform::Platform::instance().pathSeparator();
    logPath += "syncclient.log";

    try
    {
        Poco::File logFile(logPath);
        if (logFile.exists())
        {
            if (!logFile.canWrite())
                return;
            // Opening in append mode tests real write access without truncating the existing log;
            // a failure throws and ends in the catch below. A missing file skips this test, and
            // opening the channel has to create it.
            Poco::FileOutputStream probe(logPath, std::ios::out | std::ios::app);
            probe.close();
        }
    }
    catch (const Poco::Exception&)
    {
        return;
    }

    try
    {
        fileChannel->setProperty("path", logPath);
        // The formatting channel keeps its own references to the formatter and the file channel,
        // and the loggers keep one to it, so the chain outlives these local pointers.
        Poco::AutoPtr<Poco::FormattingChannel> channel(new Poco::FormattingChannel(formatter, fileChannel));
        channel->open();
        // Loggers made later inherit from the root logger; those made before
        // this point ("Sync", "root", ...) are given the channel and level here.
        Poco::Logger::root().setChannel(channel);
        Poco::Logger::root().setLevel(Poco::Message::PRIO_TRACE);
        Poco::Logger::setChannel("", channel);
        Poco::Logger::setLevel("", Poco::Message::PRIO_TRACE);
    }
    catch (const Poco::Exception&)
    {
        return;
    }

    Poco::Logger::root().trace("***********NOBREL SYNC CLIENT LOG STARTUP **********");
}

} // namespace Nobrel::Sync
