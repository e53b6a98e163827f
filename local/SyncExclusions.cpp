/*
 * Combines the user's pattern file and the folder list kept in the database into one IgnoreRules,
 * and tells how that differs from the rules in use. The database holds what the user asks for
 * apart from what was last stored as applied, so a new choice does not touch the applied rules
 * until storeApplied is called. Lists are kept as newline-ended text, written by joined and taken
 * apart by withFolders.
 */
#include "local/SyncExclusions.h"

#include "local/FSSyncDB.h"

#include <algorithm>

namespace Nobrel::Sync {

namespace {

const char* const CONFIG_KEY = "FSSYNC";
const char* const UNCHECKED = "UNCHECKED";
const char* const APPLIED_PATTERNS = "APPLIEDPATTERNS";
const char* const APPLIED_UNCHECKED = "APPLIEDUNCHECKED";

} // namespace

// Reads "a\nb\n" as a, then b: start is then 4, the text's size, so the last newline adds no empty
// entry. A line that names no folder below the root is passed over, since addUncheckedFolder's
// answer is not looked at.
IgnoreRules SyncExclusions::withFolders(IgnoreRules rules, const std::string& folderList)
{
    std::size_t start = 0;
    while (start < folderList.size())
    {
        std::size_t end = folderList.find('\n', start);
        if (end == std::string::npos)
            end = folderList.size();
        rules.addUncheckedFolder(folderList.substr(start, end - start));
        start = end + 1;
    }
    return rules;
}

std::string SyncExclusions::joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

bool SyncExclusions::wanted(const std::string& root, FSSyncDB& db, IgnoreRules& rules)
{
    // Loaded apart from rules, so an unreadable file leaves the caller's rules untouched.
    IgnoreRules patterns;
    if (!IgnoreRules::load(root, patterns))
        return false;
    rules = withFolders(patterns, db.getConfig(CONFIG_KEY, UNCHECKED, ""));
    return true;
}

SyncExclusions::Change SyncExclusions::compare(const std::string& root, FSSyncDB& db, const IgnoreRules& rules,
                                               IgnoreRules& wanted)
{
    if (!SyncExclusions::wanted(root, db, wanted))
        return Change::Unreadable;
    // With "*.tmp" in rules, adding "*.log" gives KeepsMore; dropping "*.tmp" or adding "!a.tmp"
    // gives BringsBack.
    if (wanted == rules)
        return Change::Same;
    return wanted.excludesAtLeast(rules) ? Change::KeepsMore : Change::BringsBack;
}

IgnoreRules SyncExclusions::applied(FSSyncDB& db)
{
    return withFolders(IgnoreRules::fromText(db.getConfig(CONFIG_KEY, APPLIED_PATTERNS, "")),
                       db.getConfig(CONFIG_KEY, APPLIED_UNCHECKED, ""));
}

bool SyncExclusions::storeApplied(FSSyncDB& db, const IgnoreRules& rules)
{
    return db.setConfig(CONFIG_KEY, APPLIED_PATTERNS, joined(rules.patternTexts())) &&
           db.setConfig(CONFIG_KEY, APPLIED_UNCHECKED, joined(rules.uncheckedFolders()));
}

std::vector<std::string> SyncExclusions::uncheckedFolders(FSSyncDB& db)
{
    return withFolders(IgnoreRules(), db.getConfig(CONFIG_KEY, UNCHECKED, "")).uncheckedFolders();
}

bool SyncExclusions::setUncheckedFolders(FSSyncDB& db, const std::vector<std::string>& folders)
{
    // Collected in full before anything is stored, so one bad name leaves the old list in place.
    // An empty list is stored as empty text, which unchecks nothing.
    IgnoreRules rules;
    for (const std::string& folder : folders)
    {
        if (!rules.addUncheckedFolder(folder))
            return false;
    }
    return db.setConfig(CONFIG_KEY, UNCHECKED, joined(rules.uncheckedFolders()));
}

std::vector<std::string> SyncExclusions::choosableFolders(FSSyncDB& db)
{
    std::vector<std::string> folders;
    db.liveFolders(1, folders);
    for (const std::string& unchecked : uncheckedFolders(db))
        folders.push_back(unchecked);
    // std::unique drops only neighbours that are equal, so the sort has to come first. A folder
    // both live and unchecked is then listed once.
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    return folders;
}

} // namespace Nobrel::Sync
