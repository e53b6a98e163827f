#include "tests/support/TempDir.h"
#include "tests/ui/UiTestSupport.h"

#include <Poco/File.h>
#include <Poco/Process.h>
#include <Poco/Thread.h>

namespace Nobrel::Test {

class ProgramTest : public UiTest
{
};

// The real program: first start with no settings shows the settings dialog and
// switches start at log-on on; SIGTERM (log-out) ends it like "Exit".
TEST_F(ProgramTest, FirstStartAndStopOnSigterm)
{
    const std::string autostart = env->xdgConfig() + "/autostart/NobrelSync.desktop";
    Poco::ProcessHandle program = Poco::Process::launch(NOBRELSYNC_BINARY, {});
    for (int waited = 0; waited < 20000 && !Poco::File(autostart).exists(); waited += 100)
        Poco::Thread::sleep(100);
    EXPECT_TRUE(Poco::File(autostart).exists());
    EXPECT_NE(readFile(autostart).find(std::string("Exec=\"") + NOBRELSYNC_BINARY + "\""), std::string::npos);
    Poco::Thread::sleep(500);
    takeScreenshot("program-first-start");

    Poco::Process::requestTermination(program.id());
    EXPECT_EQ(program.wait(), 0);
    EXPECT_NE(readFile(env->defaultDataFolder() + "/syncclient.log").find("NOBREL SYNC CLIENT LOG STARTUP"),
              std::string::npos);
}

} // namespace Nobrel::Test
