#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Nobrel::Sync {

/// Which entries of the sync folder stay local. By name alone: what the scan
/// never sends, and which of those may go with a folder the server deleted (one
/// list serves both, so a name the scan leaves out is never taken for the
/// user's work nor the other way round). By the user's patterns: the
/// ".nobrelignore" file in the sync folder, gitignore-style.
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
    /// fromText of the pattern file in root; no patterns when it is absent or
    /// cannot be read.
    static IgnoreRules load(const std::string& root);

    bool empty() const { return _patterns.empty(); }
    /// The patterns kept, as written (for the status listing).
    std::vector<std::string> patternTexts() const;
    /// True when the user's patterns keep this path local. relativePath is below
    /// the sync root, with "/" or "\" between names. Anything inside an excluded
    /// folder is excluded (a "!" pattern cannot take it back, as in git).
    bool isExcluded(const std::string& relativePath, bool isFolder) const;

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
};

} // namespace Nobrel::Sync
