#include "platform/WindowsDirectoryWatcher.h"

#include "platform/WindowsPath.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include <windows.h>

namespace Nobrel::Platform {

namespace {

constexpr DWORD kChangeFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

// 64 KiB: the most a read over the network may ask for. A burst that does not
// fit comes back as an empty read, which still means "changed".
constexpr std::size_t kBufferBytes = 64 * 1024;

// How often a wait looks at the root when nothing else wakes it.
constexpr DWORD kRootCheckMs = 500;

bool isPlainFolder(DWORD attributes)
{
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

/// folder + "\\" + name, without doubling the separator of a drive's root.
std::wstring join(const std::wstring& folder, const std::wstring& name)
{
    if (!folder.empty() && folder.back() == L'\\')
        return folder + name;
    return folder + L"\\" + name;
}

} // namespace

struct WindowsDirectoryWatcher::Io
{
    HANDLE stopEvent = nullptr;
    HANDLE readEvent = nullptr;
    HANDLE root = INVALID_HANDLE_VALUE;
    std::wstring rootPath; ///< the form for file calls
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    OVERLAPPED overlapped{};
    bool pending = false;
    /// DWORD-aligned, as the system requires.
    std::vector<DWORD> buffer = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));
};

WindowsDirectoryWatcher::WindowsDirectoryWatcher() : _io(std::make_unique<Io>())
{
    // Manual reset: once stopped, every later wait() returns at once as well.
    _io->stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    _io->readEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

WindowsDirectoryWatcher::~WindowsDirectoryWatcher()
{
    closeWatch();
    if (_io->readEvent)
        ::CloseHandle(_io->readEvent);
    if (_io->stopEvent)
        ::CloseHandle(_io->stopEvent);
}

void WindowsDirectoryWatcher::closeWatch()
{
    if (_io->root == INVALID_HANDLE_VALUE)
        return;
    if (_io->pending)
    {
        // The system writes into the buffer until the cancelled read completes.
        DWORD bytes = 0;
        ::CancelIoEx(_io->root, &_io->overlapped);
        ::GetOverlappedResult(_io->root, &_io->overlapped, &bytes, TRUE);
        _io->pending = false;
    }
    ::CloseHandle(_io->root);
    _io->root = INVALID_HANDLE_VALUE;
}

bool WindowsDirectoryWatcher::watch(const std::string& root, int& errorCode)
{
    closeWatch();
    _state = State::Idle;
    _root = root;
    errorCode = 0;
    if (!_io->stopEvent || !_io->readEvent)
    {
        errorCode = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    _io->rootPath = WindowsPath::forFileCall(root);
    if (_io->rootPath.empty())
    {
        errorCode = ERROR_INVALID_NAME;
        return false;
    }
    // Every sharing mode: the watch must never keep anyone from renaming or
    // deleting what is in the tree, nor the tree itself.
    _io->root = ::CreateFileW(_io->rootPath.c_str(), FILE_LIST_DIRECTORY,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (_io->root == INVALID_HANDLE_VALUE)
    {
        errorCode = static_cast<int>(::GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(_io->root, &info))
    {
        errorCode = static_cast<int>(::GetLastError());
        closeWatch();
        return false;
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    {
        errorCode = ERROR_DIRECTORY;
        closeWatch();
        return false;
    }
    _io->volume = info.dwVolumeSerialNumber;
    _io->indexHigh = info.nFileIndexHigh;
    _io->indexLow = info.nFileIndexLow;
    if (!arm())
    {
        errorCode = static_cast<int>(::GetLastError());
        closeWatch();
        return false;
    }
    // Listed after the read is queued: what appears during the walk is reported.
    listTree(_io->rootPath);
    _state = State::Watching;
    return true;
}

bool WindowsDirectoryWatcher::arm()
{
    ::ResetEvent(_io->readEvent);
    _io->overlapped = OVERLAPPED{};
    _io->overlapped.hEvent = _io->readEvent;
    _io->pending = ::ReadDirectoryChangesW(_io->root, _io->buffer.data(), static_cast<DWORD>(kBufferBytes), TRUE,
                                           kChangeFilter, nullptr, &_io->overlapped, nullptr) != 0;
    return _io->pending;
}

DirectoryWatcher::WaitResult WindowsDirectoryWatcher::wait(int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));

    for (;;)
    {
        if (_stopped)
            return WaitResult::Stopped;
        if (_state == State::Broken)
            return WaitResult::Error;

        DWORD slice = kRootCheckMs;
        if (timeoutMs >= 0)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            slice = static_cast<DWORD>(std::clamp<decltype(left)>(left, 0, kRootCheckMs));
        }
        const HANDLE handles[2] = {_io->stopEvent, _io->readEvent};
        const DWORD count = _state == State::Watching ? 2 : 1;
        const DWORD woke = ::WaitForMultipleObjects(count, handles, FALSE, slice);

        if (_stopped || woke == WAIT_OBJECT_0)
            return WaitResult::Stopped;
        if (woke == WAIT_OBJECT_0 + 1)
        {
            DWORD bytes = 0;
            const bool read = ::GetOverlappedResult(_io->root, &_io->overlapped, &bytes, FALSE) != 0;
            const DWORD error = read ? ERROR_SUCCESS : ::GetLastError();
            _io->pending = false;
            // Too many changes for the buffer: they are lost in detail, not in
            // sum. New folders among them may be unlisted: list the tree again.
            const bool overflow = (read && bytes == 0) || error == ERROR_NOTIFY_ENUM_DIR;
            if (!read && !overflow)
            {
                // The root went away (delete pending, the volume gone) or the
                // watch failed: what is left of it is not the sync folder.
                closeWatch();
                _state = State::Broken;
                return WaitResult::Error;
            }
            if (!overflow)
                listNewFolders(bytes);
            if (!arm() || !rootIsThere())
            {
                closeWatch();
                _state = State::Broken;
                return WaitResult::Error;
            }
            if (overflow)
                listTree(_io->rootPath);
            return WaitResult::Changed;
        }
        if (woke != WAIT_TIMEOUT)
            return WaitResult::Error;
        if (_state == State::Watching && !rootIsThere())
        {
            closeWatch();
            _state = State::Broken;
            return WaitResult::Error;
        }
        if (timeoutMs >= 0 && Clock::now() >= deadline)
            return WaitResult::TimedOut;
    }
}

void WindowsDirectoryWatcher::stop()
{
    _stopped = true;
    if (_io->stopEvent)
        ::SetEvent(_io->stopEvent);
}

bool WindowsDirectoryWatcher::limitReached() const
{
    return false;
}

bool WindowsDirectoryWatcher::rootIsThere()
{
    // Deleted but held open (by this watch, say) it is still found by its path
    // on Windows' older delete semantics: the pending delete tells it.
    FILE_STANDARD_INFO standard{};
    if (::GetFileInformationByHandleEx(_io->root, FileStandardInfo, &standard, sizeof(standard)) &&
        standard.DeletePending)
        return false;
    HANDLE current = ::CreateFileW(_io->rootPath.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (current == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool same = ::GetFileInformationByHandle(current, &info) && info.dwVolumeSerialNumber == _io->volume &&
                      info.nFileIndexHigh == _io->indexHigh && info.nFileIndexLow == _io->indexLow;
    ::CloseHandle(current);
    return same;
}

void WindowsDirectoryWatcher::listTree(const std::wstring& folder)
{
    std::vector<std::wstring> pending{folder};
    while (!pending.empty() && !_stopped)
    {
        const std::wstring current = std::move(pending.back());
        pending.pop_back();
        WIN32_FIND_DATAW entry;
        HANDLE find = ::FindFirstFileExW(join(current, L"*").c_str(), FindExInfoBasic, &entry,
                                         FindExSearchLimitToDirectories, nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (find == INVALID_HANDLE_VALUE)
            continue; // gone or unreadable meanwhile: nothing to descend into
        do
        {
            const std::wstring name = entry.cFileName;
            if (name != L"." && name != L".." && isPlainFolder(entry.dwFileAttributes))
                pending.push_back(join(current, name));
        } while (::FindNextFileW(find, &entry));
        ::FindClose(find);
    }
}

void WindowsDirectoryWatcher::listNewFolders(unsigned long bytes)
{
    const auto* data = reinterpret_cast<const unsigned char*>(_io->buffer.data());
    std::size_t offset = 0;
    while (offset + sizeof(FILE_NOTIFY_INFORMATION) <= bytes)
    {
        const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(data + offset);
        if (offset + offsetof(FILE_NOTIFY_INFORMATION, FileName) + record->FileNameLength > bytes)
            break;
        if (record->Action == FILE_ACTION_ADDED || record->Action == FILE_ACTION_RENAMED_NEW_NAME)
        {
            const std::wstring path =
                join(_io->rootPath, std::wstring(record->FileName, record->FileNameLength / sizeof(WCHAR)));
            if (isPlainFolder(::GetFileAttributesW(path.c_str())))
                listTree(path);
        }
        if (record->NextEntryOffset == 0)
            break;
        offset += record->NextEntryOffset;
    }
}

} // namespace Nobrel::Platform
