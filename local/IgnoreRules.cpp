#include "local/IgnoreRules.h"

#include "local/SyncFolderMark.h"
#include "support/Util.h"

namespace Nobrel::Sync {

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

bool startsWith(const std::string& name, const char* prefix)
{
    return name.rfind(prefix, 0) == 0;
}

} // namespace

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

bool IgnoreRules::isIgnoredOnPurpose(const std::string& name)
{
    return hasIgnoredPiece(name) || (!name.empty() && (name.front() == '~' || name.front() == '.'));
}

bool IgnoreRules::isDisposable(const std::string& name)
{
    if (name.find("Conflict_") != std::string::npos)
        return false;
    const bool finderFile = name == ".DS_Store" || name == ".ds_store";
    if (startsWith(name, ".") && !finderFile && !isUnfinishedInstall(name))
        return false;
    return finderFile || hasIgnoredPiece(name) || startsWith(name, "~");
}

bool IgnoreRules::isUnfinishedInstall(const std::string& name)
{
    return startsWith(name, ".~nobrel-") && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

} // namespace Nobrel::Sync
