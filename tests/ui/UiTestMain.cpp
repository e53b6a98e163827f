// The UI tests share one toolkit instance on a private Xvfb display; without
// Xvfb every test that needs a display skips with the reason.
#include "tests/ui/DesktopSession.h"
#include "ui/MyApp.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const bool listing = GTEST_FLAG_GET(list_tests);
    bool toolkit = false;
    if (!listing && Nobrel::Test::desktop().start())
    {
        // MyApp is the application object, but its OnInit is not run: each test
        // starts it with its own folders and prompter.
        wxApp::SetInstance(new Nobrel::Sync::MyApp);
        // Start-up errors of the toolkit go to stderr.
        delete wxLog::SetActiveTarget(new wxLogStderr);
        int wxArgc = 1;
        char* wxArgv[] = {argv[0], nullptr};
        toolkit = wxEntryStart(wxArgc, wxArgv);
        if (!toolkit)
        {
            std::fprintf(stderr, "The toolkit did not start on the test display %s\n",
                         Nobrel::Test::desktop().display().c_str());
            Nobrel::Test::desktop().stop();
            return 1;
        }
    }
    const int result = RUN_ALL_TESTS();
    if (toolkit)
        wxEntryCleanup();
    Nobrel::Test::desktop().stop();
    return result;
}
