/*
 * Shows recent sync activity as a sortable table and opens the folder belonging to an activated
 * row. The constructor builds the table and, while syncing runs, loads the entries from the
 * database; fillList() then sorts them in place and writes one row per entry. A header click goes
 * back through fillList(), while an activated row leads by its stored index to an entry and from
 * there, through folderToOpen(), to a folder. The entries and the sort direction are
 * function-local statics, so they are shared between viewers and keep their values after a window
 * closes.
 */
#include "ui/ActivityViewer.h"

#include "app/FSAppRunner.h"
#include "local/FSSyncDB.h"
#include "platform/Platform.h"
#include "support/Util.h"
#include "ui/UiState.h"

#include <wx/listctrl.h>
#include <wx/sizer.h>

#include <algorithm>

namespace Nobrel::Sync {

ActivityViewer::ActivityViewer(wxWindow* parent)
    : wxDialog(parent, ID_VIEWER, "Recent Sync Activity", wxDefaultPosition, wxSize(600, 400),
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX | wxRESIZE_BORDER)
{
    // Command events stay inside this dialog. Its list has the id 20003, which the settings
    // dialog, a possible parent, uses for one of its own fields.
    SetExtraStyle(GetExtraStyle() | wxWS_EX_BLOCK_EVENTS);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    _list = new wxListCtrl(this, ID_LIST, wxDefaultPosition, wxSize(700, 400),
                           wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_THEME);
    _list->InsertColumn(0, "When", wxLIST_FORMAT_LEFT, 160);
    _list->InsertColumn(1, "What", wxLIST_FORMAT_LEFT, 100);
    _list->InsertColumn(2, "Who", wxLIST_FORMAT_LEFT, 100);
    _list->InsertColumn(3, "Details", wxLIST_FORMAT_LEFT, 310);
    sizer->Add(_list, 1, wxEXPAND | wxALL, 10);
    SetSizer(sizer);
    sizer->Fit(this);
    sizer->SetSizeHints(this);
    Centre();

    Bind(wxEVT_LIST_COL_CLICK, &ActivityViewer::OnColumnClick, this, ID_LIST);
    Bind(wxEVT_LIST_ITEM_ACTIVATED, &ActivityViewer::OnItemActivated, this, ID_LIST);
    Bind(wxEVT_SIZE, &ActivityViewer::OnSize, this);

    FSAppRunner* runner = UiState::get().runner;
    if (runner && runner->isRunning())
    {
        // The list outlives the window, so the rows of an earlier viewer have to go first.
        entries().clear();
        if (auto db = runner->getDB())
            db->getActivities(entries());
        // Starts with the newest entry on top and leaves the shared direction flag as it was.
        fillList(0, false);
    }
}

ActivityViewer::~ActivityViewer() = default;

std::vector<FSActivityPtr>& ActivityViewer::entries()
{
    static std::vector<FSActivityPtr> list;
    return list;
}

bool& ActivityViewer::ascending()
{
    static bool flag = false;
    return flag;
}

std::string ActivityViewer::typeWord(std::int32_t type)
{
    switch (type)
    {
    case FSActivity::TYPE_UPLOAD: return "Upload";
    case FSActivity::TYPE_CONFLICT: return "Conflict";
    case FSActivity::TYPE_DELETE: return "Delete";
    case FSActivity::TYPE_ERROR: return "Error";
    default: return "Download";
    }
}

void ActivityViewer::fillList(int column, bool ascendingOrder)
{
    _list->DeleteAllItems();
    auto less = [column](const FSActivityPtr& a, const FSActivityPtr& b) {
        switch (column)
        {
        case 0: return a->utcTime() < b->utcTime();
        // Types sort by their number, not by the word shown in the column.
        case 1: return a->getType() < b->getType();
        case 2: return a->getFriendly() < b->getFriendly();
        default: return a->getMessage() < b->getMessage();
        }
    };
    std::vector<FSActivityPtr>& list = entries();
    // Descending order swaps the arguments instead of negating the result: a negated comparison
    // would place equal entries before each other, which std::stable_sort does not allow. As the
    // sort is stable, entries with the same "Who" keep the order of the sort before.
    if (ascendingOrder)
        std::stable_sort(list.begin(), list.end(), less);
    else
        std::stable_sort(list.begin(), list.end(), [&](const FSActivityPtr& a, const FSActivityPtr& b) { return less(b, a); });
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        const FSActivity& entry = *list[i];
        const long row = _list->InsertItem(static_cast<long>(i), wxString::FromUTF8(Util::localTimeStrFromUTCTime(entry)));
        _list->SetItem(row, 1, wxString::FromUTF8(typeWord(entry.getType())));
        _list->SetItem(row, 2, wxString::FromUTF8(entry.getFriendly()));
        _list->SetItem(row, 3, wxString::FromUTF8(entry.getMessage()));
        // The row remembers its index in entries(), which OnItemActivated() reads back; it holds
        // as long as the list is not sorted or refilled without the rows.
        _list->SetItemData(row, static_cast<long>(i));
    }
}

void ActivityViewer::OnColumnClick(wxListEvent& event)
{
    // The direction flips whichever column is clicked. From false, a first click on "Who" sorts
    // ascending and a click on "When" after it descending.
    ascending() = !ascending();
    fillList(event.GetColumn(), ascending());
}

// With the sync folder "/home/a", the path "docs\sub\x.txt" gives the parts docs, sub and x.txt;
// the last is dropped and "/home/a/docs/sub" returned. A bare file name or an empty path gives the
// sync folder itself.
std::string ActivityViewer::folderToOpen(const std::string& syncFolder, const std::string& fullPath)
{
    if (fullPath.find('"') != std::string::npos)
        return std::string();
    std::string relative = fullPath;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    // Checked after the replacement, so a leading backslash is refused as well.
    if (!relative.empty() && relative.front() == '/')
        return std::string();
    std::string folder = syncFolder;
    std::size_t start = 0;
    std::vector<std::string> parts;
    while (start <= relative.size())
    {
        // Without a further slash, find() returns npos and min() turns that into the end of the
        // text; start then passes the size and the loop ends.
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string part = relative.substr(start, end - start);
        if (part == "..")
            return std::string();
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    // The entry names the file: open the folder that holds it.
    if (!parts.empty())
        parts.pop_back();
    for (const std::string& part : parts)
        folder += "/" + part;
    return folder;
}

void ActivityViewer::OnItemActivated(wxListEvent& event)
{
    FSAppRunner* runner = UiState::get().runner;
    const long index = event.GetIndex();
    if (!runner || index < 0)
        return;
    const std::size_t entry = static_cast<std::size_t>(_list->GetItemData(index));
    // The rows and the shared list are separate, so an index beyond the list is ignored.
    if (entry >= entries().size())
        return;
    const std::string folder = folderToOpen(runner->getSyncFolder(), entries()[entry]->getFullPath());
    if (!folder.empty())
        Platform::Platform::instance().launch(folder);
}

void ActivityViewer::OnSize(wxSizeEvent&)
{
    // The event is not skipped, so this sizing stands in for the sizer's own: a client area of 720
    // by 420 gives a list of 710 by 410.
    const wxSize client = GetClientSize();
    _list->SetSize(0, 0, client.GetWidth() - 10, client.GetHeight() - 10);
}

} // namespace Nobrel::Sync
