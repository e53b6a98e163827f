/*
 * Checks the activity list against entries written straight into the running client's database,
 * and the two static helpers that pick a folder and a type word. The database comes from the
 * runner, so startSyncing() has to precede add(), and each viewer is built after its entries are
 * in place. Sorting is driven by made-up header clicks and judged by reading whole columns back in
 * row order.
 */
#include "app/FSAppRunner.h"
#include "local/FSActivity.h"
#include "local/FSSyncDB.h"
#include "tests/support/ServerProcess.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/ActivityViewer.h"
#include "ui/MyApp.h"
#include "ui/MyDialog.h"

#include <wx/listctrl.h>

using Nobrel::Sync::ActivityViewer;
using Nobrel::Sync::FSActivity;

namespace Nobrel::Test {

namespace {

class ActivityViewerTest : public UiTest
{
protected:
    // The message doubles as the file name under docs, so the Details column identifies an entry.
    // A failed ASSERT_TRUE leaves only this helper, and the calling test goes on.
    void add(const std::string& date, int type, const std::string& who, const std::string& message)
    {
        FSActivity entry(0, 0, type, message, "docs\\" + message, date, who);
        ASSERT_TRUE(runner().getDB()->addActivity(entry));
    }

    static std::vector<std::string> column(wxListCtrl& list, int col)
    {
        std::vector<std::string> out;
        for (long row = 0; row < list.GetItemCount(); ++row)
            out.push_back(list.GetItemText(row, col).utf8_string());
        return out;
    }

    // ProcessEvent() runs the handlers before it returns, so the caller can read the new row order
    // at once without pumping events.
    static void clickHeader(ActivityViewer& viewer, int col)
    {
        wxListEvent event(wxEVT_LIST_COL_CLICK, ActivityViewer::ID_LIST);
        event.m_col = col;
        event.SetEventObject(viewer.list());
        viewer.list()->GetEventHandler()->ProcessEvent(event);
    }

};

} // namespace

TEST_F(ActivityViewerTest, RowsTypeWordsAndSorting)
{
    // The sort direction is reached through the class and outlives a single viewer. Setting it
    // here makes the first click sort ascending whatever ran before.
    ActivityViewer::ascending() = false;
    startSyncing();
    add("2026-01-01 10:00:00", FSActivity::TYPE_DOWNLOAD, "bob", "a.txt");
    add("2026-01-02 10:00:00", FSActivity::TYPE_UPLOAD, "carol", "b.txt");
    add("2026-01-03 10:00:00", 7, "alice", "c.txt");
    add("2026-01-04 10:00:00", FSActivity::TYPE_CONFLICT, "Bob", "d.txt");
    add("2026-01-05 10:00:00", FSActivity::TYPE_ERROR, "dave", "e.txt");
    add("2026-01-06 10:00:00", FSActivity::TYPE_DELETE, "erin", "f.txt");

    ActivityViewer viewer(&dialog());
    EXPECT_EQ(viewer.GetTitle(), "Recent Sync Activity");
    EXPECT_EQ(viewer.GetId(), 30001);
    wxListCtrl& list = *viewer.list();
    ASSERT_EQ(list.GetColumnCount(), 4);
    wxListItem header;
    // GetColumn() fills in only the fields named by the mask, so without this the text would stay
    // empty.
    header.SetMask(wxLIST_MASK_TEXT);
    list.GetColumn(3, header);
    EXPECT_EQ(header.GetText(), "Details");
    EXPECT_EQ(list.GetColumnWidth(0), 160);

    // Newest first on opening; the type 7 entry reads "Download".
    EXPECT_EQ(column(list, 3), (std::vector<std::string>{"f.txt", "e.txt", "d.txt", "c.txt", "b.txt", "a.txt"}));
    EXPECT_EQ(column(list, 1),
              (std::vector<std::string>{"Delete", "Error", "Conflict", "Download", "Upload", "Download"}));
    EXPECT_EQ(list.GetItemData(2), 2);
    viewer.Show();
    takeScreenshot("activity-viewer");

    // The first header click sorts ascending, the next one (any column) descending.
    clickHeader(viewer, 1);
    // The type column sorts by number, not by word: 1, 2, 3, 4, 5, 7. By word, Conflict (d.txt)
    // would come first, and the type 7 entry would stand beside the other Download.
    EXPECT_EQ(column(list, 3), (std::vector<std::string>{"a.txt", "b.txt", "d.txt", "f.txt", "e.txt", "c.txt"}));
    clickHeader(viewer, 2);
    // Names compare case-sensitively: "B" has a lower code than "a", so in descending order "Bob"
    // comes last, away from "bob".
    EXPECT_EQ(column(list, 2), (std::vector<std::string>{"erin", "dave", "carol", "bob", "alice", "Bob"}));

    // The list keeps a margin of 10 to the right and bottom edges.
    viewer.SetSize(900, 700);
    // Lets the resize reach the list before its size is measured.
    pumpEvents(200);
    const wxSize client = viewer.GetClientSize();
    EXPECT_EQ(list.GetPosition(), wxPoint(0, 0));
    EXPECT_EQ(list.GetSize(), wxSize(client.GetWidth() - 10, client.GetHeight() - 10));
    viewer.Hide();
}

TEST_F(ActivityViewerTest, ShowsThe500NewestAndNothingWhenSyncingIsOff)
{
    startSyncing();
    for (int i = 0; i < 520; ++i)
    {
        char date[32];
        // One entry per minute, so that the dates grow with i: 519 gives 2026-02-01 08:39:00. Zero
        // padding keeps text order and time order the same.
        std::snprintf(date, sizeof date, "2026-02-%02d %02d:%02d:00", 1 + i / 60 / 24, (i / 60) % 24, i % 60);
        add(date, FSActivity::TYPE_UPLOAD, "dev", "file" + std::to_string(i));
    }
    {
        // The block destroys this viewer before the runner is stopped.
        ActivityViewer viewer(&dialog());
        EXPECT_EQ(viewer.list()->GetItemCount(), 500);
        EXPECT_EQ(viewer.list()->GetItemText(0, 3), "file519");
    }
    // The 520 entries were recorded earlier, so the empty list below comes from the stopped runner
    // and not from a lack of data.
    runner().stop();
    ActivityViewer empty(&dialog());
    EXPECT_EQ(empty.list()->GetItemCount(), 0);
}

// An empty result means that no folder may be opened. Both kinds of slash separate folders, and a
// bare file name gives the sync folder itself. Paths that climb with "..", start at the root with
// either slash, or contain a quote give the empty result.
TEST(ActivityViewerPaths, FolderToOpen)
{
    const struct
    {
        std::string fullPath, folder;
    } cases[] = {
        {"report.docx", "/sync"},
        {"docs\\2026\\report.docx", "/sync/docs/2026"},
        {"docs/report.docx", "/sync/docs"},
        {"docs\\..\\..\\etc\\passwd", ""},
        {"/etc/passwd", ""},
        {"\\etc\\passwd", ""},
        {"say \"hi\".txt", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ActivityViewer::folderToOpen("/sync", c.fullPath), c.folder) << c.fullPath;
}

// The numbers are written out instead of the TYPE_ constants, so renumbering a constant does not
// change what is checked here. Values outside 1 to 5, here 0 and 7, read "Download".
TEST(ActivityViewerPaths, TypeWords)
{
    const std::pair<int, std::string> cases[] = {{1, "Download"}, {2, "Upload"},  {3, "Conflict"}, {4, "Delete"},
                                                 {5, "Error"},    {0, "Download"}, {7, "Download"}};
    for (const auto& [type, word] : cases)
        EXPECT_EQ(ActivityViewer::typeWord(type), word) << type;
}

} // namespace Nobrel::Test
