/*
 * Lets the user edit the connection settings, tests them against the server and hands them to the
 * runner. loadSettings() fills the fields from the runner; OnApply() goes the other way and passes
 * the values on after the limits and the connection check have succeeded. The dialog also drives
 * the tray icon: its timer calls the icon's onTimer(), and both live as long as the dialog.
 * Closing just hides the window until UiState's exiting flag is set, since destroying it takes the
 * tray icon along.
 */
#include "ui/MyDialog.h"

#include "app/ClientConfigFile.h"
#include "app/ConnectionCheck.h"
#include "app/FSAppRunner.h"
#include "support/Timing.h"
#include "ui/MyTaskBarIcon.h"
#include "ui/Prompter.h"
#include "ui/TrayIconImage.h"
#include "ui/UiState.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <charconv>
#include <vector>

namespace Nobrel::Sync {

namespace {

// Cuts the text at a separator. With keepEmpty the result has at least one part, even for an empty
// text, which lets accountFromUrl() call front() on it.
std::vector<std::string> split(const std::string& text, char separator, bool keepEmpty)
{
    std::vector<std::string> parts;
    std::string current;
    for (char c : text)
    {
        if (c == separator)
        {
            if (keepEmpty || !current.empty())
                parts.push_back(current);
            current.clear();
        }
        else
            current += c;
    }
    if (keepEmpty || !current.empty())
        parts.push_back(current);
    return parts;
}

// True when the whole text is a number with an optional sign. The sign is stepped over by hand
// because std::from_chars accepts no '+'. "12a" fails as characters are left over, a lone "+" as
// nothing follows, and a number too large for long long by its error code.
bool isInteger(const std::string& text)
{
    long long value = 0;
    const char* begin = text.data();
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
        ++begin;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(begin, end, value);
    return begin != end && ec == std::errc() && ptr == end;
}

std::string utf8(const wxTextCtrl* field)
{
    return field->GetValue().utf8_string();
}

} // namespace

MyDialog::MyDialog(const wxString& title)
    : wxDialog(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX)
{
    SetIcon(sampleIcon());
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto* heading = new wxStaticText(this, wxID_ANY, "Nobrel Sync Settings");
    wxFont font = GetFont();
    font.MakeBold();
    font.SetPointSize(10);
    heading->SetFont(font);
    top->Add(heading, 0, wxALL, 10);

    // Seven rows for the seven addRow() calls below; another field needs a higher count here.
    auto* grid = new wxFlexGridSizer(7, 2, 0, 0);
    grid->SetMinSize(400, 30);
    grid->AddGrowableCol(1);
    auto addRow = [&](const char* label, wxTextCtrl* field, const char* tip) {
        field->SetToolTip(tip);
        grid->Add(new wxStaticText(this, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
        grid->Add(field, 0, wxEXPAND | wxALIGN_CENTER_VERTICAL | wxALL, 5);
    };
    _url = new wxTextCtrl(this, ID_URL, wxEmptyString, wxDefaultPosition, wxSize(200, 25));
    _account = new wxTextCtrl(this, ID_ACCOUNT);
    _password = new wxTextCtrl(this, ID_PASSWORD, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    _remoteAnswer = new wxTextCtrl(this, ID_REMOTE_ANSWER);
    _keyPassphrase =
        new wxTextCtrl(this, ID_KEY_PASSPHRASE, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    addRow("Nobrel Sync Server URL:", _url, "Enter the Name of the URL");
    addRow("Account:", _account, "Enter the name of the Nobrel Account (e.g. john):");
    addRow("Password:", _password, "Enter the Password for the Account");
    addRow("Remote Answer (optional):", _remoteAnswer, "Enter the Remote Answer (optional) for the Account");
    addRow("Key Pass Phrase (optional):", _keyPassphrase,
           "The pass phrase of the client certificate's key (clientcert.pem), when the server asks for one");
    _uploadLimit = new wxTextCtrl(this, wxID_ANY, "0");
    _downloadLimit = new wxTextCtrl(this, wxID_ANY, "0");
    addRow("Upload Limit (KiB/s, 0 = none):", _uploadLimit, "The largest upload rate, in KiB per second; 0: no limit");
    addRow("Download Limit (KiB/s, 0 = none):", _downloadLimit,
           "The largest download rate, in KiB per second; 0: no limit");
    top->Add(grid, 0, wxALL, 10);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    // The button has the standard OK id, but OnApply() does not skip the event, so wxDialog's own
    // handling, which would close the window, does not run.
    buttons->Add(new wxButton(this, wxID_OK, "&Apply"), 0, wxALL, 10);
    top->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 10);

    SetSizerAndFit(top);
    Centre();

    Bind(wxEVT_TEXT, &MyDialog::OnUrlText, this, ID_URL);
    Bind(wxEVT_BUTTON, &MyDialog::OnApply, this, wxID_OK);
    Bind(wxEVT_CLOSE_WINDOW, &MyDialog::OnCloseWindow, this);

    _timer = new wxTimer(this, wxID_ANY);
    // The timer draws its id when it is created, so it can be bound only after that.
    Bind(wxEVT_TIMER, &MyDialog::OnTimer, this, _timer->GetId());
    _timer->Start(Timing::current().uiTimerMs);

    _taskBarIcon = new MyTaskBarIcon;
    _taskBarIcon->setTooltip("NobrelSync\n");

    // Comes last because it needs the fields and sets off OnUrlText(), which is bound by now.
    loadSettings();
}

// The text fields are child windows and go with the dialog; the timer and the tray icon are not
// and are deleted here. The timer stops first, as its handler uses the icon.
MyDialog::~MyDialog()
{
    if (UiState::get().dialog == this)
        UiState::get().dialog = nullptr;
    _timer->Stop();
    delete _timer;
    _taskBarIcon->RemoveIcon();
    delete _taskBarIcon;
}

void MyDialog::loadSettings()
{
    FSAppRunner* runner = UiState::get().runner;
    if (!runner)
        return;
    const SyncSettings config = runner->getServerConfig();
    // SetValue() sends a text event, so OnUrlText() writes a proposed account at once. The stored
    // account must therefore be set after the URL, or the proposal would replace it.
    _url->SetValue(config.url.empty() ? wxString("http://") : wxString::FromUTF8(config.url));
    _account->SetValue(wxString::FromUTF8(config.profile));
    _password->SetValue(wxString::FromUTF8(config.password));
    _remoteAnswer->SetValue(wxString::FromUTF8(config.remoteAnswer));
    _keyPassphrase->SetValue(wxString::FromUTF8(runner->getClientKeyPassphrase()));
    // The stored limit is shown in units of 1024: 1048576 appears as 1024, and a value below 1024
    // as 0.
    _uploadLimit->SetValue(std::to_string(config.uploadLimit / 1024));
    _downloadLimit->SetValue(std::to_string(config.downloadLimit / 1024));
}

// The scheme "http:" and the host "john.home" are the two parts left once empty ones are dropped,
// and "john" is returned. A path adds a third part and a missing scheme leaves one, so both give
// an empty account. A numeric address gives none either, because its first label is a number.
std::string MyDialog::accountFromUrl(const std::string& url)
{
    const std::vector<std::string> tokens = split(url, '/', false);
    if (tokens.size() != 2)
        return std::string();
    const std::string first = split(tokens[1], '.', true).front();
    if (first.empty() || isInteger(first))
        return std::string();
    return first;
}

void MyDialog::OnUrlText(wxCommandEvent&)
{
    const std::string url = utf8(_url);
    if (url.empty())
    {
        // ChangeValue sends no second text event; the account goes with the URL.
        _url->ChangeValue("http://");
        _url->SetInsertionPointEnd();
        _account->SetValue(wxEmptyString);
        return;
    }
    // Runs at each change of the URL, so an account typed by hand before is replaced, if need be
    // by an empty one.
    _account->SetValue(wxString::FromUTF8(accountFromUrl(url)));
}

void MyDialog::OnApply(wxCommandEvent&)
{
    const std::string url = utf8(_url);
    const std::string account = utf8(_account);
    const std::string password = utf8(_password);
    const std::string remoteAnswer = utf8(_remoteAnswer);
    const std::string passphrase = utf8(_keyPassphrase);
    Prompter& prompter = UiState::get().ask();
    FSAppRunner* runner = UiState::get().runner;
    const int uploadLimit = ClientConfigFile::parseLimitKiB(utf8(_uploadLimit));
    const int downloadLimit = ClientConfigFile::parseLimitKiB(utf8(_downloadLimit));
    // A negative result marks a text that is no valid limit. Nothing has been handed to the runner
    // at this point.
    if (uploadLimit < 0 || downloadLimit < 0)
    {
        prompter.showMessage("The transfer limits are whole numbers of KiB per second from 0 to " +
                                 std::to_string(ClientConfigFile::MAX_LIMIT_KIB) + " (0: no limit).",
                             "Nobrel Sync", wxOK | wxICON_ERROR);
        return;
    }
    // The check itself may need the client certificate, whose key it opens.
    if (runner)
        runner->useClientKeyPassphrase(passphrase, false);

    // validate() comes first, so input it rejects is reported without starting the server check.
    ConnectionCheck::Result result = ConnectionCheck::validate(url, account, password);
    SyncSettings settings;
    if (result == ConnectionCheck::Result::Ok)
    {
        // The inner block ends the busy display before a message box can open. check() also fills
        // in the settings that are stored below.
        BusyScope busy(prompter, ConnectionCheck::BUSY_TEXT);
        result = ConnectionCheck::check(url, account, password, remoteAnswer, settings);
    }
    if (result != ConnectionCheck::Result::Ok)
    {
        prompter.showMessage(ConnectionCheck::message(result), ConnectionCheck::CAPTION, wxOK | wxICON_ERROR);
        // The dialog stays open with its values, so the user can correct them.
        return;
    }
    Hide();
    if (runner)
    {
        // Reached only after a successful check; the pass phrase and the limits are handed over
        // before the server settings.
        runner->useClientKeyPassphrase(passphrase, true);
        runner->setTransferLimits(uploadLimit, downloadLimit, false);
        runner->setServerConfig(settings);
    }
}

void MyDialog::OnCloseWindow(wxCloseEvent&)
{
    // Destroy() puts off the deletion of a top-level window until the event loop comes to it. That
    // lets a handler of the tray icon, which this dialog owns, request the exit and still return
    // normally.
    if (UiState::get().exiting)
        Destroy();
    else
        Hide();
}

void MyDialog::OnTimer(wxTimerEvent&)
{
    _taskBarIcon->onTimer();
}

// Goes through the tray icon's balloon, so it also works while the dialog is hidden.
void MyDialog::showAbout()
{
    _taskBarIcon->showBalloon("NobrelSync Client",
                              std::string("v") + FSAppRunner::VERSION +
                                  "\n\nCopyright (c) NobrelSync developers. Syncs with your own home server.",
                              MyTaskBarIcon::BALLOON_TIMEOUT_MS);
}

} // namespace Nobrel::Sync
