/*
 * Reads a folder tree into a sorted map from relative path to content, so that tests can compare
 * two trees with a plain ==. A folder is stored as "/", the mark by which the printing and the
 * counting tell it from a file.
 */
#include "tests/app/FolderListing.h"

#include "tests/support/TempDir.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace Nobrel::Test {

Listing listing(const std::string& root, bool withConflicts)
{
    Listing out;
    std::error_code ec;
    // A root that is missing or not a folder gives an empty map, not an exception.
    if (!fs::is_directory(root, ec))
        return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
    {
        const std::string relative = fs::relative(it->path(), root).generic_string();
        // The whole relative path is compared, so these names are skipped directly below root
        // only: "docs/desktop.ini" is still listed.
        if (relative == ".nobrelsync" || relative == "desktop.ini" || relative == "sync.ico")
            continue;
        if (!withConflicts && relative.find("(Conflict_") != std::string::npos)
            continue;
        out[relative] = it->is_directory() ? "/" : readFile(it->path().string());
    }
    return out;
}

std::string show(const Listing& l)
{
    std::string text;
    for (const auto& [path, content] : l)
        text += "  " + path + (content == "/" ? "" : " (" + std::to_string(content.size()) + " bytes)") + "\n";
    return text;
}

int countFiles(const Listing& l)
{
    int n = 0;
    for (const auto& [path, content] : l)
        n += content == "/" ? 0 : 1;
    return n;
}

int countConflictCopies(const std::string& root)
{
    int n = 0;
    for (const auto& [path, content] : listing(root, true))
        n += path.find("(Conflict_") != std::string::npos ? 1 : 0;
    return n;
}

} // namespace Nobrel::Test
