#include "platform/Platform.h"
#include "ui/MyApp.h"

#include <Poco/Net/Net.h>

#include <cstring>
#include <iostream>

namespace {

// Before main, so before any thread (GTK starts its own in initialisation).
const bool timeZoneSettled = (Nobrel::Platform::Platform::instance().settleLocalTimeZone(), true);

// Answered before the toolkit starts, so that it works without a display.
const char* const kUsage =
    "Usage: nobrelsync [--help]\n"
    "\n"
    "The NobrelSync tray program: keeps one local folder in two-way sync with the\n"
    "sync application of your own home server. It shows an icon in the system tray;\n"
    "its window asks for the server settings, its menu shows the activity, held\n"
    "deletions and the sync folder, and switches start at login on or off. Only one\n"
    "client (this program or nobrelsync-cli) syncs at a time.\n"
    "\n"
    "  --help   this text\n"
    "\n"
    "syncclientconfig.xml is read from ~/.config/nobrelsync when it is there or the\n"
    "program's folder cannot be written, else from the program's folder. The data\n"
    "folder (database, log) is $APPDATA/NobrelSyncData/client, or\n"
    "$XDG_DATA_HOME/NobrelSyncData/client when APPDATA is not set, unless\n"
    "syncclientconfig.xml names another. NOBRELSYNC_TIMING overrides timing\n"
    "constants (a test hook).\n";

} // namespace

wxIMPLEMENT_APP_NO_MAIN(Nobrel::Sync::MyApp);

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
        {
            std::cout << kUsage;
            return 0;
        }
    }
    // The system's sockets (Winsock), which a statically linked POCO never starts itself.
    Poco::Net::initializeNetwork();
    return wxEntry(argc, argv);
}
