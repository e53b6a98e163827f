#pragma once

#include <string>
#include <vector>

namespace Nobrel::Test {

/// A private X desktop for the UI tests: Xvfb on a free display number, and
/// when installed a session bus with dunst (shows notifications) and trayer
/// (hosts the tray icon). DISPLAY and DBUS_SESSION_BUS_ADDRESS are set for this
/// process. Everything it started is stopped by stop() and the destructor.
class DesktopSession
{
public:
    DesktopSession();
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    /// False with skipReason() set when there is no Xvfb or it did not start.
    bool start();
    void stop();

    bool isRunning() const { return _xvfbPid > 0; }
    const std::string& skipReason() const { return _skipReason; }
    const std::string& display() const { return _display; }

    /// A screenshot of the whole screen as PNG (imagemagick's import); false
    /// when import is missing or fails.
    bool screenshot(const std::string& pngPath) const;

    /// The full path of a program in PATH, or empty.
    static std::string findProgram(const std::string& name);

private:
    int launch(const std::string& program, const std::vector<std::string>& args);
    void startSessionBus();

    std::string _display;
    std::string _skipReason;
    int _xvfbPid = 0;
    int _busPid = 0;
    std::vector<int> _helpers;
};

/// The session of this test process (started by the test main).
DesktopSession& desktop();

} // namespace Nobrel::Test
