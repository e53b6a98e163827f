/*
 * Declares the wxWidgets-backed prompter, whose calls block on a dialog except for the busy pair,
 * which brackets a longer piece of work.
 */
#pragma once

#include "ui/Prompter.h"

#include <memory>

// A forward declaration is enough here because the constructor and destructor are defined in the
// .cpp, where unique_ptr can see the full type.
class wxBusyInfo;

namespace Nobrel::Sync {

/// The Prompter of the running application: wxMessageBox, wxDirDialog and
/// wxBusyInfo.
class WxPrompter : public Prompter
{
public:
    WxPrompter();
    ~WxPrompter() override;

    int showMessage(const std::string& text, const std::string& caption, long style) override;
    int askChoice(const std::string& text, const std::string& caption, const std::string& yesLabel,
                  const std::string& noLabel) override;
    bool chooseFolder(const std::string& message, const std::string& startFolder, std::string& chosen) override;
    bool chooseItems(const std::string& message, const std::string& caption, const std::vector<std::string>& items,
                     std::vector<bool>& checked) override;
    void beginBusy(const std::string& text) override;
    void endBusy() override;

private:
    // Null when no notice is shown; destroying the object takes the notice off the screen.
    std::unique_ptr<wxBusyInfo> _busy;
};

} // namespace Nobrel::Sync
