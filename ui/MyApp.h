#pragma once

#include "app/AppStartup.h"

#include <wx/app.h>

#include <memory>

namespace Nobrel::Sync {

class MyDialog;
class Prompter;

/// The tray application: the toolkit-free start-up of AppStartup, then the
/// settings dialog with the tray icon, the first start's switch to start at
/// log-on, and the runner's stop at exit. GUI thread only.
class MyApp : public wxApp
{
public:
    MyApp();
    ~MyApp() override;

    bool OnInit() override;
    /// Always 0.
    int OnExit() override;

    /// Start-up after the toolkit's own: false (after its message box) when the
    /// program cannot run. prompter shows the messages.
    bool startUp(const AppStartup::Options& options, Prompter& prompter);
    /// Destroys a dialog still open, stops and releases the runner and the lock.
    void shutDown();

    void openSyncFolder();
    /// The update check against the configured feed.
    bool checkForUpdate();

    MyDialog* dialog() const;
    AppStartup* startup() const { return _startup.get(); }

private:
    std::unique_ptr<AppStartup> _startup;
    std::unique_ptr<Prompter> _prompter;
};

} // namespace Nobrel::Sync
