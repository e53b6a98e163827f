#pragma once

#include <wx/dialog.h>

#include <string>

class wxTextCtrl;
class wxTimer;
class wxTimerEvent;

namespace Nobrel::Sync {

class MyTaskBarIcon;

/// The settings dialog and the one window of the program: server address,
/// account, password and remote answer, checked against the server before they
/// are stored. Owns the tray icon and its timer. Hidden, not destroyed, when
/// closed unless the program exits. GUI thread only.
class MyDialog : public wxDialog
{
public:
    enum FieldId
    {
        ID_URL = 20001,
        ID_REMOTE_ANSWER = 20002,
        ID_PASSWORD = 20003,
        ID_ACCOUNT = 20004,
        ID_KEY_PASSPHRASE = 20005
    };

    explicit MyDialog(const wxString& title);
    /// Deletes the timer and the tray icon.
    ~MyDialog() override;

    /// Fills the fields from the stored settings.
    void loadSettings();
    /// The about balloon.
    void showAbout();

    MyTaskBarIcon* taskBarIcon() const { return _taskBarIcon; }
    wxTimer* timer() const { return _timer; }
    wxTextCtrl* urlField() const { return _url; }
    wxTextCtrl* accountField() const { return _account; }
    wxTextCtrl* passwordField() const { return _password; }
    wxTextCtrl* remoteAnswerField() const { return _remoteAnswer; }
    wxTextCtrl* keyPassphraseField() const { return _keyPassphrase; }
    wxTextCtrl* uploadLimitField() const { return _uploadLimit; }
    wxTextCtrl* downloadLimitField() const { return _downloadLimit; }

    /// The "&Apply" button: check the settings, then store them and restart.
    void OnApply(wxCommandEvent& event);
    /// A change of the URL field.
    void OnUrlText(wxCommandEvent& event);
    void OnCloseWindow(wxCloseEvent& event);
    void OnTimer(wxTimerEvent& event);

    /// The account proposed for a URL: the first label of the host when the URL
    /// is a scheme and a host only and that label is not a number, else empty.
    static std::string accountFromUrl(const std::string& url);

private:
    wxTextCtrl* _url = nullptr;
    wxTextCtrl* _account = nullptr;
    wxTextCtrl* _password = nullptr;
    wxTextCtrl* _remoteAnswer = nullptr;
    wxTextCtrl* _keyPassphrase = nullptr;
    wxTextCtrl* _uploadLimit = nullptr;
    wxTextCtrl* _downloadLimit = nullptr;
    MyTaskBarIcon* _taskBarIcon = nullptr;
    wxTimer* _timer = nullptr;
};

} // namespace Nobrel::Sync
