#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Nobrel::Sync {

/// Which entries of the sync folder stay local. By name alone: what the scan
/// never sends, and which of those may go with a folder the server deleted (one
/// list serves both, so a name the scan leaves out is never taken for the
/// user's work nor the other way round). By the user's choice: the patterns of
/// the ".nobrelignore" file in the sync folder, gitignore-style, and the
/// folders unchecked for this computer.
/// The static functions are pure; an instance is read-only once made, so any
/// thread may use it.
class IgnoreRules
{
public:
    /// The user's pattern file, in the sync folder's root.
    static const char* const FILE_NAME;
    /// Bounds on what is read of it: a file larger than this is cut there, and
    /// lines past the pattern limit or longer than the line limit are dropped.
    static constexpr std::size_t MAX_FILE_BYTES = 64 * 1024;
    static constexpr std::size_t MAX_PATTERNS = 1000;
    static constexpr std::size_t MAX_PATTERN_BYTES = 1024;

    /// No patterns: nothing is excluded by path.
    IgnoreRules() = default;
    /// The patterns of a pattern file's text, one per line, as git reads them:
    /// blank lines and "#" comments skipped; "!" re-includes; a trailing "/"
    /// matches folders only; a "/" at the start or inside anchors the pattern
    /// to the root, otherwise it matches a name at any depth; "*" and "?" stay
    /// within a name, "[a-z]" and "[!a-z]" are classes, "**" spans folders;
    /// "\" escapes the next character.
    static IgnoreRules fromText(const std::string& text);
    /// fromText of the pattern file in root into rules (no patterns when there is
    /// none). False when the file is there but cannot be read: rules are left as
    /// they were, since reading it as empty would bring back everything it kept out.
    static bool load(const std::string& root, IgnoreRules& rules);
    /// A folder below the sync root as the user names it ("/" or "\" between
    /// names, leading and trailing separators allowed) in the form kept here
    /// ("a/b"); empty when it names no folder below the root ("", ".", "..").
    static std::string folderPath(const std::string& text);

    /// Keeps a folder (and all it holds) off this computer; text as for folderPath.
    /// False when it names no folder below the root.
    bool addUncheckedFolder(const std::string& text);

    bool empty() const { return _patterns.empty() && _unchecked.empty(); }
    /// The patterns kept, as written (for the status listing).
    std::vector<std::string> patternTexts() const;
    /// The unchecked folders, sorted, in folderPath form.
    const std::vector<std::string>& uncheckedFolders() const { return _unchecked; }
    /// True when the user keeps this path local: a pattern excludes it or it
    /// lies in an unchecked folder. relativePath is below the sync root, with "/"
    /// or "\" between names. Anything inside an excluded folder is excluded (a
    /// "!" pattern cannot take it back, as in git).
    bool isExcluded(const std::string& relativePath, bool isFolder) const;

    /// Same patterns in the same order, same unchecked folders.
    bool operator==(const IgnoreRules& other) const;
    bool operator!=(const IgnoreRules& other) const { return !(*this == other); }
    /// True when everything before excluded is excluded by these rules too:
    /// before's patterns come in the same order among these, every added one
    /// excludes (no "!"), and before's unchecked folders are all here. False
    /// when that cannot be told this simply (some path may have come back).
    bool excludesAtLeast(const IgnoreRules& before) const;

    /// True when the scan ignores an entry of this name wherever it lies:
    /// temporary and system files, conflict copies, the folder's mark, and
    /// names other computers could not hold.
    static bool isIgnoredName(const std::string& name);
    /// Left out on purpose (temporary files, conflict copies, dot files), as
    /// opposed to a name the user must change.
    static bool isIgnoredOnPurpose(const std::string& name);
    /// A file that holds nothing of the user's and can be made again, so it does
    /// not keep a deleted folder in place. Conflict copies and dot files are
    /// never uploaded: here they are the only copy, so they are never disposable.
    static bool isDisposable(const std::string& name);
    /// A download being put in place is written under such a name and renamed;
    /// one found by a scan was left by a crash.
    static bool isUnfinishedInstall(const std::string& name);

private:
    struct Pattern
    {
        std::string text;
        /// The pattern's names, split at "/"; "**" stands alone.
        std::vector<std::string> segments;
        bool negated = false;
        bool folderOnly = false;
    };
    /// For each length, whether the pattern matches the path's first length names.
    static std::vector<char> matchPrefixes(const std::vector<std::string>& pattern,
                                           const std::vector<std::string>& path);
    static bool matchName(const std::string& glob, const std::string& name);

    std::vector<Pattern> _patterns;
    std::vector<std::string> _unchecked;
};

} // namespace Nobrel::Sync
