#include "platform/WindowsFiles.h"

#include "platform/WindowsPath.h"

#include <windows.h>

#include <ios>
#include <limits>
#include <random>
#include <streambuf>
#include <utility>

namespace Nobrel::Platform {

using WindowsPath::forFileCall;

namespace {

/// 100 ns intervals from 1601-01-01 (FILETIME's start) to 1970-01-01 UTC.
constexpr std::int64_t kEpochTicks = 116444736000000000LL;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
/// Attributes that describe what an entry is rather than what was set on it:
/// they never go into a FILE_BASIC_INFO.
constexpr DWORD kFixedAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE |
                                   FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_SPARSE_FILE;

// FileDispositionInfoEx (Windows 10 1607 on), which the headers offer only to
// builds that target a later version than ours; an older system fails the call.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
struct DispositionInfoEx
{
    DWORD Flags;
};

struct HandleCloser
{
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

/// CreateFileW for an existing entry; null (GetLastError set) when it fails.
UniqueHandle openExisting(const std::wstring& path, DWORD access, DWORD share, DWORD flags)
{
    if (path.empty())
    {
        ::SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    HANDLE handle = ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

bool notFound(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

std::int64_t microsFromFileTime(const FILETIME& time)
{
    const std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    const std::int64_t sinceEpoch = static_cast<std::int64_t>(ticks) - kEpochTicks;
    // Rounded down before 1970 too, as the whole microseconds of a Linux time are.
    std::int64_t micros = sinceEpoch / 10;
    if (sinceEpoch % 10 < 0)
        --micros;
    return micros;
}

/// False when the time lies outside what a FILETIME holds; zero is out too, as
/// SetFileTime reads it as "leave unchanged".
bool fileTimeFromMicros(std::int64_t micros, FILETIME& time)
{
    if (micros <= -kEpochTicks / 10 || micros > (std::numeric_limits<std::int64_t>::max() - kEpochTicks) / 10)
        return false;
    const auto ticks = static_cast<std::uint64_t>(micros * 10 + kEpochTicks);
    time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return true;
}

EntryKind kindOfAttributes(DWORD attributes)
{
    // Any reparse point counts: a placeholder whose filter we do not know is
    // left alone like a link rather than read or replaced.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return EntryKind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return EntryKind::Folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return EntryKind::Other;
    return EntryKind::File;
}

void fillInfo(EntryKind kind, DWORD attributes, DWORD sizeHigh, DWORD sizeLow, const FILETIME& lastWrite,
              EntryInfo& info)
{
    info.kind = kind;
    info.size = kind == EntryKind::File
                    ? static_cast<std::int64_t>((static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow)
                    : 0;
    info.modifiedMicros = microsFromFileTime(lastWrite);
    info.readOnly = (attributes & FILE_ATTRIBUTE_READONLY) && kind != EntryKind::Folder;
}

/// GetFileAttributesW of the entry itself; INVALID_FILE_ATTRIBUTES (error set)
/// when it cannot be had.
DWORD attributesOf(const std::wstring& path)
{
    if (path.empty())
    {
        ::SetLastError(ERROR_INVALID_NAME);
        return INVALID_FILE_ATTRIBUTES;
    }
    return ::GetFileAttributesW(path.c_str());
}

bool writeAll(HANDLE handle, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(handle, data, chunk, &written, nullptr))
            return false;
        if (written == 0)
        {
            ::SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

/// Reads a file through its handle for the stream that owns it. A read error
/// sets the stream's badbit before the end is reported, so that a failed read
/// never looks like the end of the file (and nothing is thrown).
class HandleReadBuffer : public std::streambuf
{
public:
    HandleReadBuffer(UniqueHandle handle, std::istream& stream)
        : _handle(std::move(handle)), _stream(stream)
    {
    }

protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        DWORD got = 0;
        if (!::ReadFile(_handle.get(), _buffer, sizeof _buffer, &got, nullptr))
        {
            _stream.setstate(std::ios_base::badbit);
            return traits_type::eof();
        }
        if (got == 0)
            return traits_type::eof();
        setg(_buffer, _buffer, _buffer + got);
        return traits_type::to_int_type(*gptr());
    }

    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode) override
    {
        LARGE_INTEGER distance;
        distance.QuadPart = offset;
        DWORD method = FILE_BEGIN;
        if (direction == std::ios_base::cur)
        {
            // The handle stands past what the buffer still holds.
            distance.QuadPart -= egptr() - gptr();
            method = FILE_CURRENT;
        }
        else if (direction == std::ios_base::end)
        {
            method = FILE_END;
        }
        LARGE_INTEGER position;
        if (!::SetFilePointerEx(_handle.get(), distance, &position, method))
            return pos_type(off_type(-1));
        setg(_buffer, _buffer, _buffer);
        return pos_type(position.QuadPart);
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode which) override
    {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }

private:
    UniqueHandle _handle;
    std::istream& _stream;
    char _buffer[65536];
};

/// The istream that owns its buffer.
class HandleReadStream : public std::istream
{
public:
    explicit HandleReadStream(UniqueHandle handle)
        : std::istream(nullptr), _buffer(std::move(handle), *this)
    {
        rdbuf(&_buffer);
    }

private:
    HandleReadBuffer _buffer;
};

} // namespace

std::string WindowsFiles::folderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of("\\/");
    if (slash == std::string::npos)
        return ".";
    // "C:\name": the drive's root keeps its separator.
    if (slash == 2 && path[1] == ':')
        return path.substr(0, 3);
    return path.substr(0, slash);
}

bool WindowsFiles::getModifiedTime(const std::string& path, std::int64_t& micros) const
{
    const std::wstring wide = forFileCall(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (wide.empty() || !::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
        return false;
    micros = microsFromFileTime(data.ftLastWriteTime);
    return true;
}

bool WindowsFiles::setModifiedTime(const std::string& path, std::int64_t micros) const
{
    FILETIME time;
    if (!fileTimeFromMicros(micros, time))
        return false;
    const UniqueHandle handle = openExisting(forFileCall(path), FILE_WRITE_ATTRIBUTES, kShareAll,
                                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    return handle && ::SetFileTime(handle.get(), nullptr, &time, &time) != 0;
}

bool WindowsFiles::isExecutable(const std::string&) const
{
    return false;
}

bool WindowsFiles::setExecutable(const std::string& path) const
{
    const DWORD attributes = attributesOf(forFileCall(path));
    return attributes != INVALID_FILE_ATTRIBUTES && kindOfAttributes(attributes) == EntryKind::File;
}

bool WindowsFiles::isHidden(const std::string& path) const
{
    const DWORD attributes = attributesOf(forFileCall(path));
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN);
}

bool WindowsFiles::isReadOnly(const std::string& path) const
{
    const DWORD attributes = attributesOf(forFileCall(path));
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
           !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool WindowsFiles::clearReadOnly(const std::string& path) const
{
    const DWORD attributes = attributesOf(forFileCall(path));
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) || !(attributes & FILE_ATTRIBUTE_READONLY))
        return true;
    return changeAttributes(path, 0, FILE_ATTRIBUTE_READONLY);
}

bool WindowsFiles::attributes(const std::string& path, std::uint32_t& attributes) const
{
    const DWORD found = attributesOf(forFileCall(path));
    if (found == INVALID_FILE_ATTRIBUTES)
        return false;
    attributes = found;
    return true;
}

// Through one handle opened on the entry itself, never on a link's target.
bool WindowsFiles::changeAttributes(const std::string& path, std::uint32_t add, std::uint32_t remove) const
{
    const UniqueHandle handle = openExisting(forFileCall(path), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                             kShareAll, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    FILE_BASIC_INFO basic{};
    if (!handle || !::GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &basic, sizeof basic))
        return false;
    const DWORD old = basic.FileAttributes;
    const DWORD wanted = ((old | add) & ~remove) & ~kFixedAttributes;
    // Added bits are written even when they read as set already: some file
    // systems report a hidden attribute for a dot name (wine, Samba shares)
    // that would not survive a rename to another name.
    if (add == 0 && wanted == (old & ~kFixedAttributes))
        return true;
    FILE_BASIC_INFO change{};
    // Zero times stay as they are; zero attributes would too, hence NORMAL.
    change.FileAttributes = wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted;
    return ::SetFileInformationByHandle(handle.get(), FileBasicInfo, &change, sizeof change) != 0;
}

bool WindowsFiles::addSystemAttribute(const std::string& path) const
{
    return changeAttributes(path, FILE_ATTRIBUTE_SYSTEM, 0);
}

bool WindowsFiles::addHiddenAttribute(const std::string& path) const
{
    return changeAttributes(path, FILE_ATTRIBUTE_HIDDEN, 0);
}

bool WindowsFiles::setCustomPermissions(const std::string& path) const
{
    const DWORD attributes = attributesOf(forFileCall(path));
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    switch (kindOfAttributes(attributes))
    {
    case EntryKind::Folder:
        return true;
    case EntryKind::File:
        return !(attributes & FILE_ATTRIBUTE_READONLY) || changeAttributes(path, 0, FILE_ATTRIBUTE_READONLY);
    default:
        return false;
    }
}

bool WindowsFiles::replaceFile(const std::string& path, const std::string& content) const
{
    const std::wstring target = forFileCall(path);
    if (target.empty())
        return false;
    const DWORD existing = attributesOf(target);
    if (existing != INVALID_FILE_ATTRIBUTES && kindOfAttributes(existing) != EntryKind::File)
        return false;
    if (existing == INVALID_FILE_ATTRIBUTES && !notFound(::GetLastError()))
        return false;

    // Same folder as the target: a rename is atomic only within one volume.
    static thread_local std::mt19937 random{std::random_device{}()};
    static const char* const letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string temporary;
    std::wstring wideTemporary;
    UniqueHandle handle;
    for (int attempt = 0; attempt < 16 && !handle; ++attempt)
    {
        std::string suffix;
        for (int i = 0; i < 6; ++i)
            suffix += letters[random() % 36];
        temporary = path + ".tmp-" + suffix;
        wideTemporary = forFileCall(temporary);
        HANDLE created = ::CreateFileW(wideTemporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        if (created != INVALID_HANDLE_VALUE)
            handle.reset(created);
        else if (::GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (!handle)
        return false;
    bool ok = writeAll(handle.get(), content.data(), content.size()) && ::FlushFileBuffers(handle.get());
    handle.reset();

    // What the user set on the old file stays; read-only is put back after the
    // move, as Windows renames over no read-only file.
    const DWORD kept = existing == INVALID_FILE_ATTRIBUTES
                           ? 0
                           : existing & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY |
                                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (ok && kept != 0)
        ok = changeAttributes(temporary, kept, 0);
    const bool wasReadOnly = kept & FILE_ATTRIBUTE_READONLY;
    if (ok && wasReadOnly)
        ok = changeAttributes(path, 0, FILE_ATTRIBUTE_READONLY);
    if (ok && !::MoveFileExW(wideTemporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    {
        ok = false;
        if (wasReadOnly)
            changeAttributes(path, FILE_ATTRIBUTE_READONLY, 0);
    }
    if (!ok)
    {
        changeAttributes(temporary, 0, FILE_ATTRIBUTE_READONLY);
        ::DeleteFileW(wideTemporary.c_str());
        return false;
    }
    // The new file is in place already: a folder that cannot be flushed does not
    // make the write a failure.
    flushFolder(folderOf(path));
    return true;
}

bool WindowsFiles::isWriteLocked(const std::string& path) const
{
    // Reading with only readers let in: a program that holds the file open for
    // writing makes this a sharing violation. Nothing is read, nothing changes.
    const UniqueHandle handle =
        openExisting(forFileCall(path), GENERIC_READ, FILE_SHARE_READ, FILE_FLAG_OPEN_REPARSE_POINT);
    return !handle && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

bool WindowsFiles::entryInfo(const std::string& path, EntryInfo& info) const
{
    info = EntryInfo();
    const std::wstring wide = forFileCall(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (wide.empty() || !::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
    {
        // Only "not there" is Missing: an entry that cannot be examined is no
        // deletion.
        info.kind = !wide.empty() && notFound(::GetLastError()) ? EntryKind::Missing : EntryKind::Unknown;
        return false;
    }
    fillInfo(kindOfAttributes(data.dwFileAttributes), data.dwFileAttributes, data.nFileSizeHigh,
             data.nFileSizeLow, data.ftLastWriteTime, info);
    return true;
}

bool WindowsFiles::targetInfo(const std::string& path, EntryInfo& info) const
{
    if (!entryInfo(path, info))
        return false;
    if (info.kind != EntryKind::Link)
        return true;
    info = EntryInfo();
    // A handle opened without FILE_FLAG_OPEN_REPARSE_POINT is the link's target.
    const UniqueHandle handle =
        openExisting(forFileCall(path), FILE_READ_ATTRIBUTES, kShareAll, FILE_FLAG_BACKUP_SEMANTICS);
    BY_HANDLE_FILE_INFORMATION data;
    if (!handle || !::GetFileInformationByHandle(handle.get(), &data))
    {
        info.kind = notFound(::GetLastError()) ? EntryKind::Missing : EntryKind::Unknown;
        return false;
    }
    const EntryKind kind =
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Folder : EntryKind::File;
    fillInfo(kind, data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime, info);
    return true;
}

bool WindowsFiles::listFolder(const std::string& path, std::vector<ListedEntry>& entries) const
{
    entries.clear();
    const std::wstring folder = forFileCall(path);
    const DWORD attributes = attributesOf(folder);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    std::wstring pattern = folder;
    if (pattern.back() != L'\\')
        pattern += L'\\';
    pattern += L'*';

    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                       FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE)
    {
        // Only a drive's root lists without "." and "..": nothing found there is
        // an empty listing, as long as the folder is still there.
        if (::GetLastError() != ERROR_FILE_NOT_FOUND)
            return false;
        const DWORD again = attributesOf(folder);
        return again != INVALID_FILE_ATTRIBUTES && (again & FILE_ATTRIBUTE_DIRECTORY);
    }
    do
    {
        const wchar_t* name = found.cFileName;
        if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0')))
            continue;
        const std::string utf8 = WindowsPath::narrow(name);
        if (utf8.empty())
            continue;
        entries.push_back(ListedEntry{utf8, kindOfAttributes(found.dwFileAttributes)});
    } while (::FindNextFileW(search, &found));
    const bool complete = ::GetLastError() == ERROR_NO_MORE_FILES;
    ::FindClose(search);
    if (!complete)
        entries.clear();
    return complete;
}

bool WindowsFiles::canRead(const std::string& path) const
{
    return openExisting(forFileCall(path), GENERIC_READ, kShareAll, FILE_FLAG_BACKUP_SEMANTICS) != nullptr;
}

std::unique_ptr<std::istream> WindowsFiles::openRead(const std::string& path) const
{
    // Others may still write, rename and delete it: a save that renames over
    // the file while it is read is not refused because of us.
    UniqueHandle handle = openExisting(forFileCall(path), GENERIC_READ, kShareAll, FILE_FLAG_SEQUENTIAL_SCAN);
    if (!handle)
        return nullptr;
    return std::make_unique<HandleReadStream>(std::move(handle));
}

bool WindowsFiles::createFolder(const std::string& path) const
{
    const std::wstring wide = forFileCall(path);
    return !wide.empty() && ::CreateDirectoryW(wide.c_str(), nullptr) != 0;
}

bool WindowsFiles::rename(const std::string& from, const std::string& to) const
{
    const std::wstring source = forFileCall(from);
    const std::wstring target = forFileCall(to);
    if (source.empty() || target.empty())
        return false;
    // Refused here as well as by Windows: a file system that lets the owner
    // past the attribute (wine run by root, some network shares) must not
    // change what it means.
    const DWORD standing = attributesOf(target);
    if (standing != INVALID_FILE_ATTRIBUTES && (standing & FILE_ATTRIBUTE_READONLY) &&
        !(standing & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    // No MOVEFILE_COPY_ALLOWED: another volume fails, and the caller copies.
    return ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool WindowsFiles::remove(const std::string& path) const
{
    const std::wstring wide = forFileCall(path);
    // The entry itself: a link goes, never what it leads to.
    UniqueHandle handle = openExisting(wide, DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!handle)
        return !wide.empty() && notFound(::GetLastError());
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &basic, sizeof basic) ||
        ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) && !(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)))
        return false;
    // POSIX semantics take the name at once, even while another program still
    // reads the file; systems and file systems without them know only the
    // classic form, which fails the same way for a real reason (a folder with
    // something in it).
    DispositionInfoEx posix{kDispositionDelete | kDispositionPosixSemantics};
    if (!::SetFileInformationByHandle(handle.get(), kFileDispositionInfoEx, &posix, sizeof posix))
    {
        FILE_DISPOSITION_INFO classic{};
        classic.DeleteFile = TRUE;
        if (!::SetFileInformationByHandle(handle.get(), FileDispositionInfo, &classic, sizeof classic))
            return false;
    }
    handle.reset();
    // A classic deletion waits for the last handle to close: until another
    // program closes its own, the name is still taken.
    return attributesOf(wide) == INVALID_FILE_ATTRIBUTES && notFound(::GetLastError());
}

bool WindowsFiles::flushFile(const std::string& path) const
{
    const UniqueHandle handle =
        openExisting(forFileCall(path), GENERIC_WRITE, kShareAll, FILE_FLAG_OPEN_REPARSE_POINT);
    return handle && ::FlushFileBuffers(handle.get()) != 0;
}

bool WindowsFiles::flushFolder(const std::string& path) const
{
    const UniqueHandle handle = openExisting(forFileCall(path), GENERIC_WRITE, kShareAll, FILE_FLAG_BACKUP_SEMANTICS);
    return handle && ::FlushFileBuffers(handle.get()) != 0;
}

} // namespace Nobrel::Platform
