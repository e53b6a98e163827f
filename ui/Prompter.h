#pragma once

#include <string>
#include <vector>

namespace Nobrel::Sync {

/// Everything the tray application asks or tells the user in a modal way:
/// message boxes, the folder chooser and the busy notice. The application uses
/// WxPrompter; tests answer through their own implementation. GUI thread only.
class Prompter
{
public:
    virtual ~Prompter();

    /// A message box; style holds the toolkit's button and icon flags (wxOK,
    /// wxYES_NO, wxICON_ERROR, ...). Returns the button pressed (wxOK, wxYES, wxNO).
    virtual int showMessage(const std::string& text, const std::string& caption, long style) = 0;
    /// A question with two answers of their own besides "Decide Later": returns
    /// wxYES (yesLabel), wxNO (noLabel) or wxCANCEL.
    virtual int askChoice(const std::string& text, const std::string& caption, const std::string& yesLabel,
                          const std::string& noLabel) = 0;
    /// The folder chooser starting in startFolder; false when cancelled.
    virtual bool chooseFolder(const std::string& message, const std::string& startFolder, std::string& chosen) = 0;
    /// A list of items, each with a check box: checked holds their states in and
    /// out. False when cancelled (checked is then as it was).
    virtual bool chooseItems(const std::string& message, const std::string& caption,
                             const std::vector<std::string>& items, std::vector<bool>& checked) = 0;
    /// Shows a busy notice with text until endBusy.
    virtual void beginBusy(const std::string& text) = 0;
    virtual void endBusy() = 0;
};

/// Holds a busy notice for one scope.
class BusyScope
{
public:
    BusyScope(Prompter& prompter, const std::string& text) : _prompter(prompter) { _prompter.beginBusy(text); }
    ~BusyScope() { _prompter.endBusy(); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    Prompter& _prompter;
};

} // namespace Nobrel::Sync
