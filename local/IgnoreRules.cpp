/*
 * Decides which names and relative paths are kept out of synchronisation. Pattern text is parsed
 * into lists of name globs, and a path is split into names and matched against them one folder
 * level at a time, together with a sorted list of unchecked folders. Loading replaces the whole
 * rule object, so unchecked folders have to be added after it. The name tests at the end use fixed
 * lists instead and depend on no loaded rules.
 */
#include "local/IgnoreRules.h"

#include "local/SyncFolderMark.h"
#include "support/Util.h"
#include "platform/PathText.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace Nobrel::Sync {

// Looked for directly in the sync root. Its leading dot makes isIgnoredOnPurpose accept it and
// keeps isDisposable from doing so.
const char* const IgnoreRules::FILE_NAME = ".nobrelignore";

namespace {

const char* const kIgnoredPieces[] = {"nobrel.db", "Thumbs.db", "thumbs.db", "desktop.ini", ".tmp",
                                      ".nobrelcache", "Conflict_", "sync.ico", ".ds_store"};

// Windows forbids these in names; "/" and "\" are separators in record paths.
const char kForbiddenCharacters[] = "<>:\"/\\|?*\r\n";

bool hasIgnoredPiece(const std::string& name)
{
    for (const char* piece : kIgnoredPieces)
    {
        if (name.find(piece) != std::string::npos)
            return true;
    }
    return false;
}

// rfind with position 0 can only match at the very start, so the rest of the name is not searched.
bool startsWith(const std::string& name, const char* prefix)
{
    return name.rfind(prefix, 0) == 0;
}

/// One character of a name against the glob item at g ("\\x", "?", a class or a
/// literal); next is where the following item starts.
bool matchOne(const std::string& glob, std::size_t g, char c, std::size_t& next)
{
    // The comparison is byte by byte and case-sensitive. next is meaningful only when the result
    // is true. A lone backslash at the end of the glob falls through to the literal comparison.
    const char item = glob[g];
    if (item == '\\' && g + 1 < glob.size())
    {
        next = g + 2;
        return glob[g + 1] == c;
    }
    if (item == '?')
    {
        next = g + 1;
        return true;
    }
    if (item == '[')
    {
        // For "[!a-c]" the loop sees the range a to c and stops at the bracket; "d" is not found,
        // and found != negated makes that a match.
        std::size_t i = g + 1;
        const bool negated = i < glob.size() && (glob[i] == '!' || glob[i] == '^');
        if (negated)
            ++i;
        bool found = false;
        bool first = true;
        // A "]" in first place is a member of the class, not its end, so "[]a]" matches "]" or
        // "a".
        for (; i < glob.size() && (first || glob[i] != ']'); first = false)
        {
            char low = glob[i];
            if (low == '\\' && i + 1 < glob.size())
                low = glob[++i];
            char high = low;
            // A "-" just before the closing bracket is no range: "[a-]" matches "a" or "-".
            if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']')
            {
                i += 2;
                high = glob[i];
                if (high == '\\' && i + 1 < glob.size())
                    high = glob[++i];
            }
            // Compared as unsigned, since bytes above 127 are negative where char is signed and
            // would break the range order.
            if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(low) &&
                static_cast<unsigned char>(c) <= static_cast<unsigned char>(high))
                found = true;
            ++i;
        }
        if (i < glob.size())
        {
            next = i + 1;
            return found != negated;
        }
        // No closing bracket: an ordinary character.
    }
    next = g + 1;
    return item == c;
}

// Empty pieces are dropped, so "/a//b/" gives "a" and "b". Patterns pass false for
// backslashSeparates because a backslash is their escape character; record paths pass true.
std::vector<std::string> splitPath(const std::string& text, bool backslashSeparates)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : text)
    {
        if (c == '/' || (backslashSeparates && c == '\\'))
        {
            if (!part.empty())
                parts.push_back(std::move(part));
            // A moved-from string has no guaranteed content, so it is emptied before the next name
            // is collected.
            part.clear();
        }
        else
        {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(std::move(part));
    return parts;
}

} // namespace

// Lines that yield no pattern are skipped silently and do not count towards MAX_PATTERNS; parsing
// cannot fail. Pattern order is kept because the last match wins.
IgnoreRules IgnoreRules::fromText(const std::string& text)
{
    IgnoreRules rules;
    const std::string body = text.substr(0, MAX_FILE_BYTES);
    std::size_t start = 0;
    while (start < body.size() && rules._patterns.size() < MAX_PATTERNS)
    {
        std::size_t end = body.find('\n', start);
        if (end == std::string::npos)
            end = body.size();
        std::string line = body.substr(start, end - start);
        // Advanced before any of the continue statements below, otherwise a skipped line would be
        // read again for ever.
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > MAX_PATTERN_BYTES)
            continue;
        // Trailing blanks go unless escaped.
        while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\'))
            line.pop_back();
        if (line.empty() || line.front() == '#')
            continue;

        Pattern pattern;
        // The text keeps its "!" and trailing "/", so comparing texts also compares those
        // meanings.
        pattern.text = line;
        std::string glob = line;
        if (glob.front() == '!')
        {
            pattern.negated = true;
            glob.erase(0, 1);
        }
        // Trailing slashes go before the anchor test: "build/" stays unanchored and matches at any
        // depth, while "/build" and "a/build" are tied to the root.
        if (!glob.empty() && glob.back() == '/')
        {
            pattern.folderOnly = true;
            while (!glob.empty() && glob.back() == '/')
                glob.pop_back();
        }
        const bool anchored = glob.find('/') != std::string::npos;
        pattern.segments = splitPath(glob, false);
        // Nothing is left of lines such as "!" or "/"; without this an added "**" would turn them
        // into patterns for everything.
        if (pattern.segments.empty())
            continue;
        if (!anchored)
            pattern.segments.insert(pattern.segments.begin(), "**");
        rules._patterns.push_back(std::move(pattern));
    }
    return rules;
}

// False means the file could not be examined or read, and rules is then left as it was. A file
// that does not exist is a success with empty rules.
bool IgnoreRules::load(const std::string& root, IgnoreRules& rules)
{
    const std::filesystem::path file = Platform::pathOf(root) / FILE_NAME;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
    {
        if (ec)
            return false;
        rules = IgnoreRules();
        return true;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    std::string text(MAX_FILE_BYTES, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the end and fail flags, so only bad() tells a real read
    // error; gcount gives the length actually read.
    if (in.bad())
        return false;
    text.resize(static_cast<std::size_t>(in.gcount()));
    rules = fromText(text);
    return true;
}

// Brings a folder to the form stored in _unchecked: "\docs\old\" becomes "docs/old". Empty means
// there was no name or a "." or ".." was among them.
std::string IgnoreRules::folderPath(const std::string& text)
{
    std::string joined;
    for (const std::string& name : splitPath(text, true))
    {
        if (name == "." || name == "..")
            return std::string();
        joined += (joined.empty() ? "" : "/") + name;
    }
    return joined;
}

bool IgnoreRules::addUncheckedFolder(const std::string& text)
{
    const std::string folder = folderPath(text);
    if (folder.empty())
        return false;
    // Keeps the list sorted and free of duplicates, which excludesAtLeast needs for std::includes.
    // Adding a known folder still returns true.
    const auto at = std::lower_bound(_unchecked.begin(), _unchecked.end(), folder);
    if (at == _unchecked.end() || *at != folder)
        _unchecked.insert(at, folder);
    return true;
}

bool IgnoreRules::operator==(const IgnoreRules& other) const
{
    return patternTexts() == other.patternTexts() && _unchecked == other._unchecked;
}

// True only if the old patterns all survive in their order and every added one is plain, since an
// added "!" could bring paths back. From "*.log", adding "*.bak" gives true and adding "!a.log"
// gives false. Reordered patterns can give false even when the effect is the same.
bool IgnoreRules::excludesAtLeast(const IgnoreRules& before) const
{
    std::size_t kept = 0;
    for (const Pattern& pattern : _patterns)
    {
        if (kept < before._patterns.size() && pattern.text == before._patterns[kept].text)
            ++kept;
        else if (pattern.negated)
            return false;
    }
    // Sorted both: every folder unchecked before is unchecked still.
    return kept == before._patterns.size() &&
           std::includes(_unchecked.begin(), _unchecked.end(), before._unchecked.begin(), before._unchecked.end());
}

std::vector<std::string> IgnoreRules::patternTexts() const
{
    std::vector<std::string> texts;
    for (const Pattern& pattern : _patterns)
        texts.push_back(pattern.text);
    return texts;
}

bool IgnoreRules::isExcluded(const std::string& relativePath, bool isFolder) const
{
    if (empty())
        return false;
    const std::vector<std::string> path = splitPath(relativePath, true);
    if (path.empty())
        return false;
    // Unchecked folders come first, so no "!" pattern can bring their content back. Whole names
    // are compared: "doc" covers "doc/a" but not "docs/a".
    for (const std::string& unchecked : _unchecked)
    {
        const std::vector<std::string> folder = splitPath(unchecked, false);
        if (folder.size() <= path.size() && std::equal(folder.begin(), folder.end(), path.begin()))
            return true;
    }
    // decision[length]: what the patterns say of the path's first length names
    // (the last match wins); every shorter prefix is a folder.
    std::vector<int> decision(path.size() + 1, -1);
    for (const Pattern& pattern : _patterns)
    {
        const std::vector<char> ends = matchPrefixes(pattern.segments, path);
        for (std::size_t length = 1; length <= path.size(); ++length)
        {
            const bool folder = length < path.size() || isFolder;
            if (ends[length] && (folder || !pattern.folderOnly))
                decision[length] = pattern.negated ? 0 : 1;
        }
    }
    // An excluded parent settles it. With "build/" and then "!build/keep.txt", the path
    // build/keep.txt gets decision[1] = 1 and decision[2] = 0, and is excluded here.
    for (std::size_t length = 1; length < path.size(); ++length)
    {
        if (decision[length] == 1)
            return true;
    }
    return decision[path.size()] == 1;
}

// Returns one flag per prefix length, so one pass answers for the path and all its parent folders.
// For "**", "build" against src/build, reach goes from 1,0,0 to 1,1,1 and then to 0,0,1: only the
// full path matches.
std::vector<char> IgnoreRules::matchPrefixes(const std::vector<std::string>& pattern,
                                             const std::vector<std::string>& path)
{
    // reach[s]: the pattern's names so far match the path's first s names.
    std::vector<char> reach(path.size() + 1, 0);
    reach[0] = 1;
    for (std::size_t p = 0; p < pattern.size(); ++p)
    {
        std::vector<char> next(path.size() + 1, 0);
        bool any = false;
        if (pattern[p] == "**")
        {
            // Any number of names; at least one when it ends the pattern
            // ("dir/**" is what lies inside dir, not dir itself).
            const bool last = p + 1 == pattern.size();
            bool seen = false;
            for (std::size_t s = 0; s <= path.size(); ++s)
            {
                if (seen || (!last && reach[s]))
                    next[s] = 1;
                seen = seen || reach[s];
                any = any || next[s];
            }
        }
        else
        {
            for (std::size_t s = 0; s < path.size(); ++s)
            {
                if (reach[s] && matchName(pattern[p], path[s]))
                {
                    next[s + 1] = 1;
                    any = true;
                }
            }
        }
        // No prefix can match any more, and next is all zeros, which is the right answer.
        if (!any)
            return next;
        reach.swap(next);
    }
    return reach;
}

// Matches the whole name without recursion, going back only to the latest "*". For "*.tmp" on
// "a.tmp.tmp" the first ".tmp" uses up the glob too early, so the star takes more characters until
// the last ".tmp" fits.
bool IgnoreRules::matchName(const std::string& glob, const std::string& name)
{
    std::size_t g = 0;
    std::size_t n = 0;
    std::size_t starGlob = std::string::npos;
    std::size_t starName = 0;
    while (n < name.size())
    {
        if (g < glob.size() && glob[g] == '*')
        {
            while (g < glob.size() && glob[g] == '*')
                ++g;
            starGlob = g;
            starName = n;
            continue;
        }
        std::size_t next = g;
        if (g < glob.size() && matchOne(glob, g, name[n], next))
        {
            g = next;
            ++n;
            continue;
        }
        if (starGlob == std::string::npos)
            return false;
        // The star takes one more character and matching resumes just after it. starName grows
        // each time, so the loop ends.
        g = starGlob;
        n = ++starName;
    }
    // Stars left over match nothing, so "a*" accepts "a".
    while (g < glob.size() && glob[g] == '*')
        ++g;
    return g == glob.size();
}

bool IgnoreRules::isIgnoredName(const std::string& name)
{
    if (hasIgnoredPiece(name))
        return true;
    if (!name.empty() && name.front() == '~')
        return true;
    if (name == SyncFolderMark::FILE_NAME)
        return true;
    if (name.find_first_of(kForbiddenCharacters) != std::string::npos)
        return true;
    return !Util::isAllowedFile(name);
}

// Narrower than isIgnoredName about forbidden characters: "a?b" is ignored there but not on
// purpose here.
bool IgnoreRules::isIgnoredOnPurpose(const std::string& name)
{
    return hasIgnoredPiece(name) || (!name.empty() && (name.front() == '~' || name.front() == '.'));
}

bool IgnoreRules::isDisposable(const std::string& name)
{
    // Must come first: "Conflict_" is also an ignored piece, and the last line would otherwise
    // call a conflict copy disposable.
    if (name.find("Conflict_") != std::string::npos)
        return false;
    const bool finderFile = name == ".DS_Store" || name == ".ds_store";
    // Other dot names are kept even when they contain an ignored piece, as ".nobrelcache" does.
    if (startsWith(name, ".") && !finderFile && !isUnfinishedInstall(name))
        return false;
    return finderFile || hasIgnoredPiece(name) || startsWith(name, "~");
}

bool IgnoreRules::isUnfinishedInstall(const std::string& name)
{
    // The prefix alone is longer than four characters, so it cannot overlap the ".tmp" ending, and
    // the size test keeps the subtraction from wrapping.
    return startsWith(name, ".~nobrel-") && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

} // namespace Nobrel::Sync
