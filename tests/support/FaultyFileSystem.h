#pragma once

#include "platform/FileSystem.h"
#include "platform/FileSystem.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Nobrel::Test {

/// The real file system with chosen calls made to fail, for tests of what the
/// scan, the apply step and the installs do when the disk says no. A rule names
/// an operation, a part of a path (any path of the call containing it matches;
/// empty matches all) and which matching call it hits (the n-th, or every one).
/// A rule may also run an action just before the real call (a file removed or
/// saved at that very moment) without failing it.
///
/// A failed call changes nothing on disk and reports what the real one reports
/// for a failure: false, an empty result, an error text. Safe for concurrent use
/// (the scan calls it from its own thread).
class FaultyFileSystem : public Platform::FileSystem
{
public:
    enum class Op
    {
        EntryInfo,
        TargetInfo,
        ListFolder,
        GetModifiedTime,
        IsHidden,
        IsReadOnly,
        IsExecutable,
        IsWriteLocked,
        CanRead,
        OpenRead,
        SetModifiedTime,
        SetExecutable,
        ClearReadOnly,
        SetCustomPermissions,
        CreateFolder,
        Rename,
        Remove,
        MoveToTrash,
        ReplaceFile,
        ReadyInstall,
        SyncFiles,
        SyncFolder,
        InstallCopy,
        InstallMove,
        InstallReadied
    };
    static const char* nameOf(Op op);

    /// Over the system's real file system (the platform's).
    FaultyFileSystem();

    /// Fails the nth call of op that touches a path containing pathPart ("/"
    /// matches the system's separator too; counted from 1 since this rule was
    /// added); nth 0 fails every one, a negative nth every one from the -nth-th on.
    void failOn(Op op, const std::string& pathPart = "", int nth = 0);
    /// Runs action(path) right before each call of op on a path containing
    /// pathPart; the call itself then goes ahead.
    void beforeCall(Op op, const std::string& pathPart, std::function<void(const std::string&)> action);
    /// Listings in name order, so that a walk's order is known.
    void sortListings(bool sorted);
    /// Drops every rule (the counts of calls stay).
    void clear();
    /// How many calls were made to fail so far.
    int failures() const;
    /// How many calls of op were made.
    int calls(Op op) const;

    char separator() const override;

    bool entryInfo(const std::string& path, Platform::EntryInfo& info) override;
    bool targetInfo(const std::string& path, Platform::EntryInfo& info) override;
    bool listFolder(const std::string& path, std::vector<Platform::ListedEntry>& entries) override;
    bool getModifiedTime(const std::string& path, std::int64_t& micros) override;
    bool isHidden(const std::string& path) override;
    bool isReadOnly(const std::string& path) override;
    bool isExecutable(const std::string& path) override;
    bool isWriteLocked(const std::string& path) override;
    bool canRead(const std::string& path) override;
    std::unique_ptr<std::istream> openRead(const std::string& path) override;

    bool setModifiedTime(const std::string& path, std::int64_t micros) override;
    bool setExecutable(const std::string& path) override;
    bool clearReadOnly(const std::string& path) override;
    bool setCustomPermissions(const std::string& path) override;
    bool createFolder(const std::string& path) override;
    bool rename(const std::string& from, const std::string& to) override;
    bool remove(const std::string& path) override;
    bool moveToTrash(const std::string& path, std::string& error) override;
    bool replaceFile(const std::string& path, const std::string& content) override;

    bool readyInstall(const std::string& source, const std::string& target,
                      const std::function<void(const std::string&)>& prepare) override;
    bool syncFiles(const std::vector<std::string>& paths) override;
    bool syncFolder(const std::string& path) override;
    bool installCopy(const std::string& source, const std::string& target, std::int64_t expectedSize,
                     const std::function<void(const std::string&)>& prepare, std::string& error,
                     const Platform::InstallTarget& expect = Platform::InstallTarget()) override;
    bool installMove(const std::string& source, const std::string& target, std::int64_t expectedSize,
                     const std::function<void(const std::string&)>& prepare, std::string& error,
                     const Platform::InstallTarget& expect = Platform::InstallTarget()) override;
    bool installReadied(const std::string& source, const std::string& target, std::int64_t expectedSize,
                        const std::function<void(const std::string&)>& prepare, std::string& error,
                        const Platform::InstallTarget& expect = Platform::InstallTarget()) override;

private:
    struct Rule
    {
        Op op;
        std::string pathPart;
        int nth = 0;
        std::function<void(const std::string&)> action; ///< set: runs, never fails
        int seen = 0;
    };

    /// Runs the actions of the rules that match and tells whether the call fails.
    bool injected(Op op, const std::vector<std::string>& paths);

    Platform::FileSystem& _real;
    mutable std::mutex _mutex;
    std::vector<Rule> _rules;
    std::map<Op, int> _calls;
    int _failures = 0;
    bool _sorted = false;
};

} // namespace Nobrel::Test
