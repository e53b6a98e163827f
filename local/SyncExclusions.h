#pragma once

#include "local/IgnoreRules.h"

#include <string>
#include <vector>

namespace Nobrel::Sync {

class FSSyncDB;

/// What the user keeps off the sync on this computer, and what the records were
/// last matched under. The records of a path kept local say nothing about it:
/// the scan leaves it alone and the server's changes of it are passed over. So
/// more may be kept local at any time, while bringing a path back needs the
/// records matched with the server afresh (see FSAppRunner::start).
/// Stored in the database; any thread (the database serialises).
class SyncExclusions
{
public:
    /// The rules the user asks for now: the pattern file in root and the
    /// unchecked folders. False when the pattern file cannot be read.
    static bool wanted(const std::string& root, FSSyncDB& db, IgnoreRules& rules);

    /// What the user asks for now, against the rules the records follow.
    enum class Change
    {
        Same,
        /// The pattern file cannot be read: the rules stay as they are.
        Unreadable,
        /// Only more is kept local: may be taken up at once.
        KeepsMore,
        /// Something kept local comes back: the records must be matched afresh.
        BringsBack
    };
    /// wanted into wanted, and how it differs from rules.
    static Change compare(const std::string& root, FSSyncDB& db, const IgnoreRules& rules, IgnoreRules& wanted);
    /// The rules the records were last matched under (none at first).
    static IgnoreRules applied(FSSyncDB& db);
    static bool storeApplied(FSSyncDB& db, const IgnoreRules& rules);

    /// The folders unchecked for this computer, sorted ("a/b" form).
    static std::vector<std::string> uncheckedFolders(FSSyncDB& db);
    /// Replaces them. False when one names no folder below the root, or the
    /// list cannot be stored; nothing is changed then.
    static bool setUncheckedFolders(FSSyncDB& db, const std::vector<std::string>& folders);

    /// What the user may choose from: the top folders synced so far and every
    /// unchecked folder, sorted.
    static std::vector<std::string> choosableFolders(FSSyncDB& db);

private:
    static IgnoreRules withFolders(IgnoreRules rules, const std::string& folderList);
    static std::string joined(const std::vector<std::string>& lines);
};

} // namespace Nobrel::Sync
