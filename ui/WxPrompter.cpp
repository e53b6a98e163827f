/*
 * Shows modal wxWidgets dialogs for callers that hold their text as UTF-8 std::string, converting
 * it on the way in and a chosen path on the way out. Cancelling the folder or item dialog returns
 * false and leaves the caller's output argument as it was. Only the busy notice lives on between
 * calls.
 */
#include "ui/WxPrompter.h"

#include <wx/busyinfo.h>
#include <wx/choicdlg.h>
#include <wx/dirdlg.h>
#include <wx/msgdlg.h>

namespace Nobrel::Sync {

WxPrompter::WxPrompter() = default;

WxPrompter::~WxPrompter() = default;

int WxPrompter::showMessage(const std::string& text, const std::string& caption, long style)
{
    return wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(caption), style);
}

int WxPrompter::askChoice(const std::string& text, const std::string& caption, const std::string& yesLabel,
                          const std::string& noLabel)
{
    wxMessageDialog dialog(nullptr, wxString::FromUTF8(text), wxString::FromUTF8(caption),
                           wxYES_NO | wxCANCEL | wxICON_WARNING);
    dialog.SetYesNoCancelLabels(wxString::FromUTF8(yesLabel), wxString::FromUTF8(noLabel), "Decide Later");
    // ShowModal returns wxID_ values, so they are mapped to the wxYES, wxNO and wxCANCEL that
    // wxMessageBox also uses. Closing the dialog lands in default and counts as cancel, not as No.
    switch (dialog.ShowModal())
    {
    case wxID_YES: return wxYES;
    case wxID_NO: return wxNO;
    default: return wxCANCEL;
    }
}

bool WxPrompter::chooseFolder(const std::string& message, const std::string& startFolder, std::string& chosen)
{
    wxDirDialog dialog(nullptr, wxString::FromUTF8(message), wxString::FromUTF8(startFolder));
    if (dialog.ShowModal() != wxID_OK)
        return false;
    chosen = dialog.GetPath().utf8_string();
    return true;
}

bool WxPrompter::chooseItems(const std::string& message, const std::string& caption,
                             const std::vector<std::string>& items, std::vector<bool>& checked)
{
    wxArrayString choices;
    for (const std::string& item : items)
        choices.Add(wxString::FromUTF8(item));
    wxMultiChoiceDialog dialog(nullptr, wxString::FromUTF8(message), wxString::FromUTF8(caption), choices);
    wxArrayInt selected;
    // Stops at the shorter list: with three items and checked = {true, false}, only index 0 starts
    // ticked.
    for (std::size_t i = 0; i < items.size() && i < checked.size(); ++i)
    {
        if (checked[i])
            selected.Add(static_cast<int>(i));
    }
    dialog.SetSelections(selected);
    if (dialog.ShowModal() != wxID_OK)
        return false;
    // Resized to match items before the indexes are written, so a shorter list from the caller is
    // fine.
    checked.assign(items.size(), false);
    for (int index : dialog.GetSelections())
        checked[static_cast<std::size_t>(index)] = true;
    return true;
}

void WxPrompter::beginBusy(const std::string& text)
{
    _busy = std::make_unique<wxBusyInfo>(wxString::FromUTF8(text));
}

void WxPrompter::endBusy()
{
    _busy.reset();
}

} // namespace Nobrel::Sync
