#include "platform/WindowsFileInstall.h"

#include "platform/WindowsPath.h"

#include <windows.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace Nobrel::Platform {

using WindowsPath::errorText;
using WindowsPath::forFileCall;

namespace {

/// What a new file takes over from the one it replaces. Read-only is not among
/// them: a read-only target is never replaced at all.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

struct HandleCloser
{
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

bool alreadyExists(DWORD error)
{
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

/// MoveFileExW, or, where nothing may stand at to, one without
/// MOVEFILE_REPLACE_EXISTING: it fails on whatever appeared since the check.
/// No MOVEFILE_COPY_ALLOWED: another volume fails with ERROR_NOT_SAME_DEVICE.
bool moveInto(const std::string& from, const std::string& to, const InstallTarget& expect)
{
    const std::wstring source = forFileCall(from);
    const std::wstring target = forFileCall(to);
    if (source.empty() || target.empty())
    {
        ::SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    DWORD flags = MOVEFILE_WRITE_THROUGH;
    if (expect.expect != InstallTarget::Expect::Nothing)
        flags |= MOVEFILE_REPLACE_EXISTING;
    return ::MoveFileExW(source.c_str(), target.c_str(), flags) != 0;
}

} // namespace

bool WindowsFileInstall::targetAsExpected(const std::string& target, const InstallTarget& expect,
                                          std::string& error) const
{
    // Never replaced, whatever the expectation: checked here as well as by
    // Windows, as a file system that lets the owner past the attribute (wine run
    // by root, some network shares) must not change what it means.
    if (expect.expect != InstallTarget::Expect::Nothing && _files.isReadOnly(target))
    {
        error = target + " is read-only: it is not replaced";
        return false;
    }
    if (expect.expect == InstallTarget::Expect::Anything)
        return true;
    EntryInfo info;
    const bool present = _files.entryInfo(target, info);
    // What cannot be looked at cannot be said to be as expected.
    if (!present && info.kind != EntryKind::Missing)
    {
        error = "cannot examine " + target + " before putting the download in place";
        return false;
    }
    if (expect.expect == InstallTarget::Expect::Nothing)
    {
        if (present)
            error = target + " appeared while the download was put in place";
        return !present;
    }
    if (!present || info.kind != EntryKind::File || info.size != expect.size ||
        info.modifiedMicros != expect.modifiedMicros)
    {
        error = target + " changed while the download was put in place";
        return false;
    }
    return true;
}

bool WindowsFileInstall::takeTargetAttributes(const std::string& path, const std::string& target,
                                              bool* changed) const
{
    if (changed)
        *changed = false;
    std::uint32_t targetAttributes = 0;
    if (!_files.attributes(target, targetAttributes) ||
        (targetAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return true;
    std::uint32_t own = 0;
    if (!_files.attributes(path, own))
        return false;
    // The target's are written even where they read as set already: a dot name
    // may show as hidden without being so (see WindowsFiles::changeAttributes).
    const std::uint32_t add = targetAttributes & kKeptAttributes;
    const std::uint32_t remove = own & kKeptAttributes & ~targetAttributes;
    if (add == 0 && remove == 0)
        return true;
    if (changed)
        *changed = (own & kKeptAttributes) != add;
    return _files.changeAttributes(path, add, remove);
}

// The temporary name starts with ".~" and ends with ".tmp", which the folder
// scan and the folder deletion both ignore.
bool WindowsFileInstall::installCopy(const std::string& source, const std::string& target,
                                     std::int64_t expectedSize,
                                     const std::function<void(const std::string&)>& prepare, std::string& error,
                                     const InstallTarget& expect) const
{
    const std::string folder = WindowsFiles::folderOf(target);
    const std::string base = folder.back() == '\\' || folder.back() == '/' ? folder : folder + "\\";

    static thread_local std::mt19937 random{std::random_device{}()};
    static const char* const letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string temporary;
    UniqueHandle out;
    DWORD createError = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 16 && !out; ++attempt)
    {
        std::string suffix;
        for (int i = 0; i < 8; ++i)
            suffix += letters[random() % 36];
        temporary = base + ".~nobrel-" + suffix + ".tmp";
        const std::wstring wide = forFileCall(temporary);
        HANDLE created = wide.empty() ? INVALID_HANDLE_VALUE
                                      : ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                      FILE_ATTRIBUTE_NORMAL, nullptr);
        createError = wide.empty() ? ERROR_INVALID_NAME : ::GetLastError();
        if (created != INVALID_HANDLE_VALUE)
            out.reset(created);
        else if (createError != ERROR_FILE_EXISTS)
            break;
    }
    if (!out)
    {
        error = "cannot create a temporary file in " + folder + ": " + errorText(createError);
        return false;
    }

    auto fail = [&](const std::string& why) {
        error = why;
        out.reset();
        // prepare may have made it read-only, which DeleteFileW refuses.
        _files.changeAttributes(temporary, 0, FILE_ATTRIBUTE_READONLY);
        _files.remove(temporary);
        return false;
    };

    // Writers are kept out while the copy is read: its size is checked below.
    const std::wstring wideSource = forFileCall(source);
    UniqueHandle in;
    if (!wideSource.empty())
    {
        HANDLE opened = ::CreateFileW(wideSource.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (opened != INVALID_HANDLE_VALUE)
            in.reset(opened);
    }
    if (!in)
        return fail("cannot read " + source + ": " + errorText(wideSource.empty() ? ERROR_INVALID_NAME
                                                                                  : ::GetLastError()));
    std::int64_t copied = 0;
    std::vector<char> buffer(1 << 20);
    for (;;)
    {
        DWORD got = 0;
        if (!::ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
            return fail("cannot read " + source + ": " + errorText(::GetLastError()));
        if (got == 0)
            break;
        copied += got;
        // The cache may have changed since the download was checked; a long copy
        // is refused as soon as it is one.
        if (copied > expectedSize)
            break;
        // A synchronous write to a disk file writes all of it or fails.
        DWORD written = 0;
        const bool wrote = ::WriteFile(out.get(), buffer.data(), got, &written, nullptr);
        if (!wrote || written != got)
            return fail("cannot write " + temporary + ": " + errorText(wrote ? ERROR_WRITE_FAULT : ::GetLastError()));
    }
    in.reset();
    if (copied > expectedSize)
        return fail("the download has more than " + std::to_string(expectedSize) + " bytes");
    if (copied != expectedSize)
        return fail("the download has " + std::to_string(copied) + " bytes, not " + std::to_string(expectedSize));
    if (!::FlushFileBuffers(out.get()))
        return fail("cannot flush " + temporary + ": " + errorText(::GetLastError()));
    // Closed before prepare: the close of a handle that wrote may set the write
    // time again.
    out.reset();

    // The new content takes the place of the old file, its attributes included,
    // as a copy over it would.
    takeTargetAttributes(temporary, target, nullptr);
    prepare(temporary);
    std::string changed;
    if (!targetAsExpected(target, expect, changed))
        return fail(changed);
    if (!moveInto(temporary, target, expect))
    {
        const DWORD moveError = ::GetLastError();
        return fail(alreadyExists(moveError) && expect.expect == InstallTarget::Expect::Nothing
                        ? target + " appeared while the download was put in place"
                        : "cannot move the download over " + target + ": " + errorText(moveError));
    }
    syncFolder(folder);
    return true;
}

bool WindowsFileInstall::installMove(const std::string& source, const std::string& target,
                                     std::int64_t expectedSize,
                                     const std::function<void(const std::string&)>& prepare, std::string& error,
                                     const InstallTarget& expect) const
{
    return moveIntoPlace(source, target, expectedSize, prepare, false, error, expect);
}

bool WindowsFileInstall::installReadied(const std::string& source, const std::string& target,
                                        std::int64_t expectedSize,
                                        const std::function<void(const std::string&)>& prepare, std::string& error,
                                        const InstallTarget& expect) const
{
    return moveIntoPlace(source, target, expectedSize, prepare, true, error, expect);
}

bool WindowsFileInstall::moveIntoPlace(const std::string& source, const std::string& target,
                                       std::int64_t expectedSize,
                                       const std::function<void(const std::string&)>& prepare, bool readied,
                                       std::string& error, const InstallTarget& expect) const
{
    EntryInfo info;
    if (!_files.entryInfo(source, info) || info.kind != EntryKind::File)
    {
        error = "cannot read " + source + ": " + (info.kind == EntryKind::Missing ? "it is missing" : "no file");
        return false;
    }
    // The cache may have changed since the download was checked; a short or
    // long file must not replace the user's file.
    if (info.size != expectedSize)
    {
        error = "the download has " + std::to_string(info.size) + " bytes, not " + std::to_string(expectedSize);
        return false;
    }

    bool attributesChanged = false;
    takeTargetAttributes(source, target, &attributesChanged);
    if (!readied)
    {
        // Flushed before prepare, so that nothing written after it can move the
        // write time prepare sets.
        if (!_files.flushFile(source))
        {
            error = "cannot flush " + source + ": " + errorText(::GetLastError());
            return false;
        }
        prepare(source);
    }
    else if (attributesChanged && !_files.flushFile(source))
    {
        error = "cannot flush " + source + ": " + errorText(::GetLastError());
        return false;
    }
    if (!targetAsExpected(target, expect, error))
        return false;
    if (moveInto(source, target, expect))
        return true;
    const DWORD moveError = ::GetLastError();
    if (alreadyExists(moveError) && expect.expect == InstallTarget::Expect::Nothing)
    {
        error = target + " appeared while the download was put in place";
        return false;
    }
    if (moveError != ERROR_NOT_SAME_DEVICE)
    {
        error = "cannot move the download over " + target + ": " + errorText(moveError);
        return false;
    }
    // Another volume: copied in the same safe way.
    if (!installCopy(source, target, expectedSize, prepare, error, expect))
        return false;
    _files.changeAttributes(source, 0, FILE_ATTRIBUTE_READONLY);
    _files.remove(source);
    return true;
}

bool WindowsFileInstall::readyInstall(const std::string& source, const std::string& target,
                                      const std::function<void(const std::string&)>& prepare) const
{
    EntryInfo info;
    if (!_files.entryInfo(source, info) || info.kind != EntryKind::File || !takeTargetAttributes(source, target, nullptr))
        return false;
    prepare(source);
    return true;
}

bool WindowsFileInstall::syncFolder(const std::string& path) const
{
    return _files.flushFolder(path);
}

bool WindowsFileInstall::syncFiles(const std::vector<std::string>& paths) const
{
    bool all = true;
    for (const std::string& path : paths)
        if (!_files.flushFile(path))
            all = false;
    return all;
}

void WindowsFileInstall::startWriteback(const std::string&) const
{
}

} // namespace Nobrel::Platform
