#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Nobrel::Test {

/// What a folder tree holds: for every relative path ("/" form) its kind, its
/// content and its modified time in whole seconds. Names the client never syncs
/// (its own temporary and conflict files) can be left out.
struct TreeSnapshot
{
    struct Entry
    {
        bool folder = false;
        std::string content;
        std::int64_t seconds = 0;
        bool operator==(const Entry& other) const = default;
    };
    std::map<std::string, Entry> entries;

    /// excludeConflicts leaves out conflict copies.
    static TreeSnapshot of(const std::string& root, bool excludeConflicts = false);
    bool operator==(const TreeSnapshot& other) const { return entries == other.entries; }
    /// One line per entry, for failure messages.
    std::string describe() const;
    /// Paths whose name holds "(Conflict_".
    int conflictCopies() const;
};

} // namespace Nobrel::Test
