#include "cli/CliApp.h"
#include "platform/CommandLine.h"
#include "platform/Platform.h"
#include "platform/TerminationSignal.h"
#include "support/Timing.h"

#include <Poco/Net/Net.h>

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // Before any thread exists, so that only the main loop receives Ctrl-C.
    Nobrel::Platform::TerminationSignal::block();
    Nobrel::Platform::Platform::instance().settleLocalTimeZone();
    Nobrel::Timing::loadFromEnvironment();
    // The system's sockets (Winsock), which a statically linked POCO never starts itself.
    Poco::Net::initializeNetwork();
    const std::vector<std::string> args = Nobrel::Platform::commandLineArguments(argc, argv);
    return Nobrel::Cli::CliApp().run(args);
}
