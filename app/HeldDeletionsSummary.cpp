/*
 * Sorts held deletions into two sides by direction, then turns the counts into text. The
 * constructor does all the counting in one pass over the rows; text, describe and confirmLabel
 * only read the result, so a summary stays as it was built even if the held rows change later.
 * Folder rows add to the item total but to no file count, and text falls back on that total when
 * neither side has a file.
 */
#include "app/HeldDeletionsSummary.h"

#include "local/FSSyncRecord.h"

namespace Nobrel::Sync {

namespace {

std::string files(std::int64_t n)
{
    return std::to_string(n) + (n == 1 ? " file" : " files");
}

} // namespace

HeldDeletionsSummary::HeldDeletionsSummary(const std::vector<HeldDeletion>& held) : _items(held.size())
{
    for (const HeldDeletion& row : held)
    {
        Side& side = row.direction == HeldDeletion::FromServer ? _fromServer : _toServer;
        // The first name that is not empty stands for the whole side, and a folder row can supply
        // it too, since the type is tested afterwards.
        if (side.from.empty())
            side.from = row.friendly;
        if (row.type != 1)
            continue;
        ++side.files;
        const std::string path = toForwardSlashes(row.fullPath);
        const std::size_t slash = path.rfind('/');
        // "docs/a.txt" counts under "docs"; "a.txt" has no slash and counts under the empty key,
        // which describe words as the sync folder itself.
        ++side.folders[slash == std::string::npos ? std::string() : path.substr(0, slash)];
    }
}

std::string HeldDeletionsSummary::describe(const Side& side, std::size_t maxFolders)
{
    std::string text;
    std::size_t shown = 0;
    for (const auto& [folder, count] : side.folders)
    {
        // The test uses the count before this folder: with 13 folders and a limit of 10, ten lines
        // are written and the eleventh pass adds "and 3 more folders".
        if (shown++ == maxFolders)
        {
            text += "  and " + std::to_string(side.folders.size() - maxFolders) + " more folders\n";
            break;
        }
        text += "  " + (folder.empty() ? std::string("(the sync folder itself)") : folder + "/") + " (" +
                files(count) + ")\n";
    }
    return text;
}

std::string HeldDeletionsSummary::text(std::size_t maxFolders) const
{
    std::string text;
    if (_toServer.files > 0)
    {
        text += files(_toServer.files) + " deleted on this computer " + (_toServer.files == 1 ? "is" : "are") +
                " held back; the server and your other computers still have " +
                (_toServer.files == 1 ? "it" : "them") + ":\n" + describe(_toServer, maxFolders);
    }
    if (_fromServer.files > 0)
    {
        text += files(_fromServer.files) + " deleted on another computer" +
                (_fromServer.from.empty() ? std::string() : " (" + _fromServer.from + ")") +
                (_fromServer.files == 1 ? " is" : " are") + " kept on this computer:\n" +
                describe(_fromServer, maxFolders);
    }
    if (text.empty() && _items > 0)
        text = std::to_string(_items) + " deleted folders are held back.\n";
    return text;
}

std::string HeldDeletionsSummary::confirmLabel() const
{
    if (_toServer.files > 0 && _fromServer.files > 0)
        return "Delete them everywhere";
    if (_fromServer.files > 0)
        return "Delete on this computer too";
    return "Delete on the server too";
}

} // namespace Nobrel::Sync
