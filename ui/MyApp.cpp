#include "ui/MyApp.h"

#include "app/ClientConfigFile.h"
#include "app/FSAppRunner.h"
#include "support/Timing.h"
#include "support/Util.h"
#include "ui/MyDialog.h"
#include "ui/RegistryKey.h"
#include "ui/StopRequests.h"
#include "ui/UiState.h"
#include "ui/UpdateCheck.h"
#include "ui/WxPrompter.h"

#include <wx/msgdlg.h>


namespace Nobrel::Sync {

namespace {

/// A termination request (log-out, Ctrl-C) ends the program like "E&xit", so
/// the worker stops and the database closes.
void exitOnRequest()
{
    UiState& ui = UiState::get();
    ui.exiting = true;
    if (ui.dialog)
        ui.dialog->Close(true);
    else if (wxTheApp)
        wxTheApp->ExitMainLoop();
}

} // namespace

MyApp::MyApp() = default;

MyApp::~MyApp() = default;

bool MyApp::OnInit()
{
    if (!wxApp::OnInit())
        return false;
    SetAppName("NobrelSync");
    // Test hook for shorter intervals; off unless NOBRELSYNC_TIMING is set.
    Timing::loadFromEnvironment();
    // The tray icon keeps the program alive while the dialog is hidden; only
    // "E&xit" destroys the dialog and ends it.
    SetExitOnFrameDelete(true);
    watchStopRequests(*this, exitOnRequest);
    _prompter = std::make_unique<WxPrompter>();
    return startUp(AppStartup::Options(), *_prompter);
}

int MyApp::OnExit()
{
    shutDown();
    return 0;
}

bool MyApp::startUp(const AppStartup::Options& options, Prompter& prompter)
{
    UiState& ui = UiState::get();
    ui.prompter = &prompter;
    ui.exiting = false;

    _startup = std::make_unique<AppStartup>();
    if (!_startup->init(options))
    {
        switch (_startup->failure())
        {
        case AppStartup::Failure::AlreadyRunning:
            prompter.showMessage(_startup->errorText(), "Error", wxOK | wxICON_EXCLAMATION);
            break;
        case AppStartup::Failure::DataFolder:
            prompter.showMessage(_startup->errorText(), "Warning", wxOK | wxICON_ERROR);
            break;
        default:
            // The runner logs why it could not be built; there is no message of our own.
            break;
        }
        _startup.reset();
        return false;
    }
    ui.runner = _startup->runner();
    if (ui.updateFeedUrl.empty())
    {
        const std::string feed =
            ClientConfigFile(_startup->configFile()).valueOrDefault(ClientConfigFile::KEY_UPDATE_FEED);
        if (UpdateCheck::isWebAddress(feed))
            ui.updateFeedUrl = feed;
    }
    ui.dialog = new MyDialog("Nobrel Sync");
    if (!_startup->startIfConfigured())
        ui.dialog->Show();
    // On by default at the first start, unless the installer asked already.
    if (_startup->takeFirstStart() && !startAtLogOnChosenAtInstall())
        setRunAtStartup(true);
    return true;
}

void MyApp::shutDown()
{
    UiState& ui = UiState::get();
    if (ui.dialog)
    {
        // The dialog's destructor clears ui.dialog.
        delete ui.dialog;
    }
    ui.runner = nullptr;
    if (_startup)
    {
        _startup->exit();
        _startup.reset();
    }
}

void MyApp::openSyncFolder()
{
    if (FSAppRunner* runner = UiState::get().runner)
        Util::launchDefaultBrowser(runner->getSyncFolder());
}

bool MyApp::checkForUpdate()
{
    UiState& ui = UiState::get();
    return UpdateCheck::checkForUpdate(
        UpdateCheck::feedUrlFor(ui.updateFeedUrl, ui.runner ? ui.runner->getServerURL() : std::string()), ui.ask());
}

MyDialog* MyApp::dialog() const
{
    return UiState::get().dialog;
}

} // namespace Nobrel::Sync
