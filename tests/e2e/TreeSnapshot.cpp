/*
 * Reads a folder tree into a map keyed by relative path, which can then be compared, printed or
 * searched for conflict copies.
 */
#include "tests/e2e/TreeSnapshot.h"

#include "tests/support/TempDir.h"

#include <filesystem>
#include <sstream>

#include <sys/stat.h>

namespace Nobrel::Test {

TreeSnapshot TreeSnapshot::of(const std::string& root, bool excludeConflicts)
{
    TreeSnapshot snapshot;
    std::error_code ec;
    // An absent root gives an empty snapshot, equal to that of an empty folder.
    if (!std::filesystem::exists(root, ec))
        return snapshot;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    {
        if (ec)
            break;
        std::string relative = std::filesystem::relative(it->path(), root).generic_string();
        // The whole relative path is tested, so everything below a folder with such a name is left
        // out too.
        if (excludeConflicts && relative.find("(Conflict_") != std::string::npos)
            continue;
        // The sync folder's own mark is no synced content.
        if (relative == ".nobrelsync")
            continue;
        // lstat looks at a link itself, not its target; an item gone since it was listed is
        // skipped.
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        Entry entry;
        entry.folder = S_ISDIR(st.st_mode);
        // Folders keep a time of 0, so their modified times never make two trees differ.
        if (!entry.folder)
        {
            entry.content = readFile(it->path().string());
            entry.seconds = st.st_mtim.tv_sec;
        }
        snapshot.entries[relative] = entry;
    }
    return snapshot;
}

std::string TreeSnapshot::describe() const
{
    std::ostringstream out;
    for (const auto& [path, entry] : entries)
        out << "  " << path << (entry.folder ? "/" : "") << " (" << entry.content.size() << " bytes, t=" << entry.seconds
            << ")\n";
    return out.str();
}

int TreeSnapshot::conflictCopies() const
{
    int n = 0;
    // Counts paths: a folder "x(Conflict_1)" holding one file gives 2.
    for (const auto& [path, entry] : entries)
        n += path.find("(Conflict_") != std::string::npos ? 1 : 0;
    return n;
}

} // namespace Nobrel::Test
