#include "ui/WxPrompter.h"

#include <wx/busyinfo.h>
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

void WxPrompter::beginBusy(const std::string& text)
{
    _busy = std::make_unique<wxBusyInfo>(wxString::FromUTF8(text));
}

void WxPrompter::endBusy()
{
    _busy.reset();
}

} // namespace Nobrel::Sync
