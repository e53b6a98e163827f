#pragma once

#include "local/FSActivity.h"

#include <wx/dialog.h>

#include <string>
#include <vector>

class wxListCtrl;
class wxListEvent;
class wxSizeEvent;

namespace Nobrel::Sync {

/// "Recent Sync Activity": a modal list of the newest activity entries, sorted
/// by a click on a column header; activating a row opens the file's folder.
/// The rows and the sort direction are process-wide and survive the window.
/// GUI thread only.
class ActivityViewer : public wxDialog
{
public:
    static const int ID_VIEWER = 30001;
    static const int ID_LIST = 20003;

    /// Loads the entries when syncing is on, else stays empty.
    explicit ActivityViewer(wxWindow* parent);
    ~ActivityViewer() override;

    /// Sorts the process-wide list by a column and shows it.
    void fillList(int column, bool ascending);
    wxListCtrl* list() const { return _list; }

    void OnColumnClick(wxListEvent& event);
    void OnItemActivated(wxListEvent& event);
    void OnSize(wxSizeEvent& event);

    /// "Upload", "Conflict", "Delete", "Error"; "Download" for 1 and anything else.
    static std::string typeWord(std::int32_t type);
    /// The folder to open for an entry's relative path ("\" or "/" form) in the
    /// sync folder; empty when the path is not safe to pass on (a double
    /// quotation mark, a ".." component, an absolute path).
    static std::string folderToOpen(const std::string& syncFolder, const std::string& fullPath);

    /// The rows of the open viewer, in their shown order.
    static std::vector<FSActivityPtr>& entries();
    /// The shared sort direction of header clicks (false at program start).
    static bool& ascending();

private:
    wxListCtrl* _list = nullptr;
};

} // namespace Nobrel::Sync
