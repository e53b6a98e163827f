#include "cli/CliApp.h"
#include "platform/Platform.h"
#include "platform/TerminationSignal.h"
#include "support/Timing.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // Before any thread exists, so that only the main loop receives Ctrl-C.
    Nobrel::Platform::TerminationSignal::block();
    Nobrel::Platform::Platform::instance().settleLocalTimeZone();
    Nobrel::Timing::loadFromEnvironment();
    std::vector<std::string> args(argv + 1, argv + argc);
    return Nobrel::Cli::CliApp().run(args);
}
