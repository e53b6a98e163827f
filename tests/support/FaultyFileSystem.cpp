/*
 * Wraps the platform's file system so that tests can make chosen calls fail or run code just
 * before them. The forwarding methods first hand their operation and paths to injected(), which
 * counts the call, checks it against the rules and runs matching actions; only if that returns
 * false does the real file system get the call. Rules, counters and the sorting flag share one
 * mutex, which is released before an action or a forwarded operation runs.
 */
#include "tests/support/FaultyFileSystem.h"

#include "platform/Platform.h"

#include <algorithm>

namespace Nobrel::Test {

namespace {

const char* const kInjected = "injected failure";

} // namespace

const char* FaultyFileSystem::nameOf(Op op)
{
    // There is no default label, so a compiler that checks enum switches can warn when an Op is
    // added without a name.
    switch (op)
    {
    case Op::EntryInfo: return "entryInfo";
    case Op::TargetInfo: return "targetInfo";
    case Op::ListFolder: return "listFolder";
    case Op::GetModifiedTime: return "getModifiedTime";
    case Op::IsHidden: return "isHidden";
    case Op::IsReadOnly: return "isReadOnly";
    case Op::IsExecutable: return "isExecutable";
    case Op::IsWriteLocked: return "isWriteLocked";
    case Op::CanRead: return "canRead";
    case Op::OpenRead: return "openRead";
    case Op::SetModifiedTime: return "setModifiedTime";
    case Op::SetExecutable: return "setExecutable";
    case Op::ClearReadOnly: return "clearReadOnly";
    case Op::SetCustomPermissions: return "setCustomPermissions";
    case Op::CreateFolder: return "createFolder";
    case Op::Rename: return "rename";
    case Op::Remove: return "remove";
    case Op::MoveToTrash: return "moveToTrash";
    case Op::ReplaceFile: return "replaceFile";
    case Op::ReadyInstall: return "readyInstall";
    case Op::SyncFiles: return "syncFiles";
    case Op::SyncFolder: return "syncFolder";
    case Op::InstallCopy: return "installCopy";
    case Op::InstallMove: return "installMove";
    case Op::InstallReadied: return "installReadied";
    }
    return "?";
}

FaultyFileSystem::FaultyFileSystem() : _real(Platform::Platform::instance().fileSystem())
{
}

// Rules add up and keep separate counts: one with nth 1 and one with nth 3 for the same op and
// path part fail the first and the third match.
void FaultyFileSystem::failOn(Op op, const std::string& pathPart, int nth)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // The null action is what marks this as a failing rule in injected().
    _rules.push_back(Rule{op, pathPart, nth, nullptr, 0});
}

// The action must not be empty, or injected() would take the rule for a failing one, and nth 0
// would then hit each match. An action that makes the same call on a matching path through this
// object triggers itself again.
void FaultyFileSystem::beforeCall(Op op, const std::string& pathPart, std::function<void(const std::string&)> action)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _rules.push_back(Rule{op, pathPart, 0, std::move(action), 0});
}

void FaultyFileSystem::sortListings(bool sorted)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _sorted = sorted;
}

// A rule's own count goes with it, so the same rule added again starts from its first match. The
// failure count and the sorting flag stay.
void FaultyFileSystem::clear()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _rules.clear();
}

int FaultyFileSystem::failures() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _failures;
}

// Includes the calls made to fail, since injected() counts before it looks at the rules.
int FaultyFileSystem::calls(Op op) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _calls.find(op);
    return it == _calls.end() ? 0 : it->second;
}

namespace {

/// A path with the system's separator in "/" form, so that a rule written
/// with "/" matches the paths of any system.
std::string slashed(std::string path, char separator)
{
    // With a backslash as separator, "a\b" becomes "a/b"; where the separator is "/" already,
    // nothing changes.
    std::replace(path.begin(), path.end(), separator, '/');
    return path;
}

} // namespace

// The loop goes on after a rule has decided on failure, so that the other rules still count the
// call and their actions still run. One call can thus both run actions and fail.
bool FaultyFileSystem::injected(Op op, const std::vector<std::string>& paths)
{
    // Holds copies rather than pointers into _rules, because an action or another thread may clear
    // or extend that vector once the lock is released.
    std::vector<std::pair<std::function<void(const std::string&)>, std::string>> actions;
    bool fail = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_calls[op];
        for (Rule& rule : _rules)
        {
            if (rule.op != op)
                continue;
            // The first matching path is the one an action receives. An empty pathPart is found at
            // position 0 of the first path, but a call with no paths at all, such as syncFiles
            // with an empty list, matches no rule.
            const auto match = std::find_if(paths.begin(), paths.end(), [&](const std::string& path) {
                return slashed(path, separator()).find(slashed(rule.pathPart, separator())) != std::string::npos;
            });
            if (match == paths.end())
                continue;
            // Counts calls, not paths: a rename whose two names both match adds one.
            ++rule.seen;
            // Having an action takes precedence over nth. Otherwise nth 2 fails the second match
            // alone, nth -2 fails the second and those after it, and 0 fails each match.
            if (rule.action)
                actions.emplace_back(rule.action, *match);
            else if (rule.nth == 0 || rule.seen == rule.nth || (rule.nth < 0 && rule.seen >= -rule.nth))
                fail = true;
        }
        // Goes up by one for the call, however many rules wanted it to fail.
        if (fail)
            ++_failures;
    }
    // Outside the lock: an action may use this file system itself.
    for (const auto& [action, path] : actions)
        action(path);
    // Settled under the lock, before the actions ran, so a rule that an action adds or clears
    // counts from the next call on.
    return fail;
}

// injected() calls this while holding _mutex, which is not recursive, so it must neither lock nor
// go through injected() itself.
char FaultyFileSystem::separator() const
{
    return _real.separator();
}

bool FaultyFileSystem::entryInfo(const std::string& path, Platform::EntryInfo& info)
{
    if (injected(Op::EntryInfo, {path}))
    {
        // A failing look: the entry is there but cannot be examined.
        info = Platform::EntryInfo();
        // The assignment above wipes whatever the caller left in info, so kind has to be set after
        // it.
        info.kind = Platform::EntryKind::Unknown;
        return false;
    }
    return _real.entryInfo(path, info);
}

bool FaultyFileSystem::targetInfo(const std::string& path, Platform::EntryInfo& info)
{
    if (injected(Op::TargetInfo, {path}))
    {
        // A failing look: the entry is there but cannot be examined.
        info = Platform::EntryInfo();
        info.kind = Platform::EntryKind::Unknown;
        return false;
    }
    return _real.targetInfo(path, info);
}

bool FaultyFileSystem::listFolder(const std::string& path, std::vector<Platform::ListedEntry>& entries)
{
    if (injected(Op::ListFolder, {path}))
    {
        // Keeps a caller that reuses its vector from seeing entries of an earlier listing.
        entries.clear();
        return false;
    }
    // A real failure is passed on as it is and not added to failures(), which counts injected ones
    // only.
    if (!_real.listFolder(path, entries))
        return false;
    // The flag is copied under the lock so that the sort itself runs without holding it.
    bool sorted = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        sorted = _sorted;
    }
    if (sorted)
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return true;
}

bool FaultyFileSystem::getModifiedTime(const std::string& path, std::int64_t& micros)
{
    // The short-circuit of && keeps the real call from being made after an injected failure; the
    // methods below written in this form rely on it too. micros then keeps the caller's value.
    return !injected(Op::GetModifiedTime, {path}) && _real.getModifiedTime(path, micros);
}

bool FaultyFileSystem::isHidden(const std::string& path)
{
    return !injected(Op::IsHidden, {path}) && _real.isHidden(path);
}

bool FaultyFileSystem::isReadOnly(const std::string& path)
{
    return !injected(Op::IsReadOnly, {path}) && _real.isReadOnly(path);
}

bool FaultyFileSystem::isExecutable(const std::string& path)
{
    return !injected(Op::IsExecutable, {path}) && _real.isExecutable(path);
}

// An injected failure makes the file look unlocked, not locked, as false is also the ordinary
// answer "no".
bool FaultyFileSystem::isWriteLocked(const std::string& path)
{
    return !injected(Op::IsWriteLocked, {path}) && _real.isWriteLocked(path);
}

bool FaultyFileSystem::canRead(const std::string& path)
{
    return !injected(Op::CanRead, {path}) && _real.canRead(path);
}

// A rule hits the opening only; a stream that was opened comes straight from the real file system,
// and reading from it is not intercepted.
std::unique_ptr<std::istream> FaultyFileSystem::openRead(const std::string& path)
{
    if (injected(Op::OpenRead, {path}))
        return nullptr;
    return _real.openRead(path);
}

bool FaultyFileSystem::setModifiedTime(const std::string& path, std::int64_t micros)
{
    return !injected(Op::SetModifiedTime, {path}) && _real.setModifiedTime(path, micros);
}

bool FaultyFileSystem::setExecutable(const std::string& path)
{
    return !injected(Op::SetExecutable, {path}) && _real.setExecutable(path);
}

bool FaultyFileSystem::clearReadOnly(const std::string& path)
{
    return !injected(Op::ClearReadOnly, {path}) && _real.clearReadOnly(path);
}

bool FaultyFileSystem::setCustomPermissions(const std::string& path)
{
    return !injected(Op::SetCustomPermissions, {path}) && _real.setCustomPermissions(path);
}

bool FaultyFileSystem::createFolder(const std::string& path)
{
    return !injected(Op::CreateFolder, {path}) && _real.createFolder(path);
}

// Both names are offered to the rules, so a rule can pick the call by its source or its target.
bool FaultyFileSystem::rename(const std::string& from, const std::string& to)
{
    return !injected(Op::Rename, {from, to}) && _real.rename(from, to);
}

bool FaultyFileSystem::remove(const std::string& path)
{
    return !injected(Op::Remove, {path}) && _real.remove(path);
}

bool FaultyFileSystem::moveToTrash(const std::string& path, std::string& error)
{
    if (injected(Op::MoveToTrash, {path}))
    {
        error = std::string("cannot trash ") + path + ": " + kInjected;
        return false;
    }
    return _real.moveToTrash(path, error);
}

bool FaultyFileSystem::replaceFile(const std::string& path, const std::string& content)
{
    return !injected(Op::ReplaceFile, {path}) && _real.replaceFile(path, content);
}

// After an injected failure prepare is never called, and the same holds for the three installs
// below.
bool FaultyFileSystem::readyInstall(const std::string& source, const std::string& target,
                                    const std::function<void(const std::string&)>& prepare)
{
    return !injected(Op::ReadyInstall, {source, target}) && _real.readyInstall(source, target, prepare);
}

// The whole list is one call: a single matching path fails it, and then none of the paths is
// handed on for syncing.
bool FaultyFileSystem::syncFiles(const std::vector<std::string>& paths)
{
    return !injected(Op::SyncFiles, paths) && _real.syncFiles(paths);
}

bool FaultyFileSystem::syncFolder(const std::string& path)
{
    return !injected(Op::SyncFolder, {path}) && _real.syncFolder(path);
}

bool FaultyFileSystem::installCopy(const std::string& source, const std::string& target, std::int64_t expectedSize,
                                   const std::function<void(const std::string&)>& prepare, std::string& error,
                                   const Platform::InstallTarget& expect)
{
    if (injected(Op::InstallCopy, {source, target}))
    {
        // Names the target even when it was the source that matched the rule.
        error = std::string("cannot rename over ") + target + ": " + kInjected;
        return false;
    }
    return _real.installCopy(source, target, expectedSize, prepare, error, expect);
}

// An injected failure comes before the move starts, so the source is still in place.
bool FaultyFileSystem::installMove(const std::string& source, const std::string& target, std::int64_t expectedSize,
                                   const std::function<void(const std::string&)>& prepare, std::string& error,
                                   const Platform::InstallTarget& expect)
{
    if (injected(Op::InstallMove, {source, target}))
    {
        error = std::string("cannot rename over ") + target + ": " + kInjected;
        return false;
    }
    return _real.installMove(source, target, expectedSize, prepare, error, expect);
}

// Has an Op apart from ReadyInstall, so a test can let the readying succeed and fail only this
// step.
bool FaultyFileSystem::installReadied(const std::string& source, const std::string& target,
                                      std::int64_t expectedSize,
                                      const std::function<void(const std::string&)>& prepare, std::string& error,
                                      const Platform::InstallTarget& expect)
{
    if (injected(Op::InstallReadied, {source, target}))
    {
        error = std::string("cannot rename over ") + target + ": " + kInjected;
        return false;
    }
    return _real.installReadied(source, target, expectedSize, prepare, error, expect);
}

} // namespace Nobrel::Test
