// The Windows file calls against real files in a temporary folder (under wine
// on the build machine).
#include "platform/WindowsFileSystem.h"
#include "platform/WindowsFiles.h"
#include "platform/WindowsPath.h"
#include "tests/windows/WindowsTestFolder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

using Nobrel::Platform::EntryInfo;
using Nobrel::Platform::EntryKind;
using Nobrel::Platform::ListedEntry;
using Nobrel::Platform::WindowsFiles;
using Nobrel::Platform::WindowsFileSystem;
using Nobrel::Platform::WindowsPath::forFileCall;
using Nobrel::Test::WindowsTestFolder;
using Nobrel::Test::readWindowsFile;
using Nobrel::Test::runningUnderWine;
using Nobrel::Test::windowsAttributes;
using Nobrel::Test::windowsEntryExists;
using Nobrel::Test::writeWindowsFile;

namespace {

/// 100 ns ticks from 1601 to 1970.
constexpr std::int64_t kEpochTicks = 116444736000000000LL;

const char* kindName(EntryKind kind)
{
    switch (kind)
    {
    case EntryKind::Missing: return "Missing";
    case EntryKind::Folder: return "Folder";
    case EntryKind::File: return "File";
    case EntryKind::Link: return "Link";
    case EntryKind::Other: return "Other";
    case EntryKind::Unknown: return "Unknown";
    }
    return "?";
}

std::map<std::string, EntryKind> listing(WindowsFileSystem& fs, const std::string& folder, bool* listed = nullptr)
{
    std::vector<ListedEntry> entries;
    const bool ok = fs.listFolder(folder, entries);
    if (listed)
        *listed = ok;
    std::map<std::string, EntryKind> names;
    for (const ListedEntry& entry : entries)
        names[entry.name] = entry.kind;
    return names;
}

/// The raw last write time as the system keeps it.
std::int64_t lastWriteTicks(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    EXPECT_TRUE(::GetFileAttributesExW(forFileCall(path).c_str(), GetFileExInfoStandard, &data)) << path;
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                     data.ftLastWriteTime.dwLowDateTime);
}

bool setLastWriteTicks(const std::string& path, std::int64_t ticks)
{
    HANDLE handle = ::CreateFileW(forFileCall(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu);
    time.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
    const bool ok = ::SetFileTime(handle, nullptr, nullptr, &time);
    ::CloseHandle(handle);
    return ok;
}

/// Another program's handle on a file, closed when it goes away.
class OpenedElsewhere
{
public:
    OpenedElsewhere(const std::string& path, DWORD access, DWORD share)
        : _handle(::CreateFileW(forFileCall(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr))
    {
    }
    ~OpenedElsewhere()
    {
        if (opened())
            ::CloseHandle(_handle);
    }
    bool opened() const { return _handle != INVALID_HANDLE_VALUE; }

private:
    HANDLE _handle;
};

/// A symbolic link to target, or nothing where the system cannot make one:
/// Windows needs developer mode or the privilege, and wine 8 answers success
/// without making anything, hence the look afterwards.
bool makeLink(const std::string& link, const std::string& target, bool folder)
{
    const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2 /* ALLOW_UNPRIVILEGED_CREATE */;
    if (!::CreateSymbolicLinkW(forFileCall(link).c_str(), forFileCall(target).c_str(), flags))
        return false;
    const std::uint32_t made = windowsAttributes(link);
    return made != INVALID_FILE_ATTRIBUTES && (made & FILE_ATTRIBUTE_REPARSE_POINT);
}

} // namespace

TEST(WindowsFiles, EntryInfoAndListingGiveEachKindAndTellMissingFromUnexaminable)
{
    WindowsFileSystem fs;
    WindowsTestFolder dir;
    ASSERT_TRUE(writeWindowsFile(dir.file("file.txt"), "12345"));
    ASSERT_TRUE(fs.createFolder(dir.file("folder")));
    const bool haveLink = makeLink(dir.file("link"), dir.file("folder"), true);
    if (!haveLink)
        std::cout << "[ NOTE     ] no symbolic link could be made here (wine 8 makes none): the link rows are "
                     "skipped\n";

    struct Case
    {
        const char* what;
        std::string path;
        bool found;
        EntryKind kind;
        std::int64_t size;
        bool needsLink;
    };
    const Case cases[] = {
        {"a file with its size", dir.file("file.txt"), true, EntryKind::File, 5, false},
        {"a folder, size 0", dir.file("folder"), true, EntryKind::Folder, 0, false},
        {"a missing name", dir.file("missing"), false, EntryKind::Missing, 0, false},
        {"a name below a missing folder", dir.file("gone\\below"), false, EntryKind::Missing, 0, false},
        // Names Windows cannot hold: they cannot be examined, which is no deletion.
        {"a name with a character Windows refuses", dir.file("bad|name"), false, EntryKind::Unknown, 0, false},
        {"a path that is no UTF-8", dir.file("bad\xff"), false, EntryKind::Unknown, 0, false},
        {"a path with a NUL inside", dir.file(std::string("file.txt\0x", 10)), false, EntryKind::Unknown, 0, false},
        {"a link to a folder, not followed", dir.file("link"), true, EntryKind::Link, 0, true},
    };
    for (const Case& c : cases)
    {
        if (c.needsLink && !haveLink)
            continue;
        SCOPED_TRACE(c.what);
        EntryInfo info;
        info.kind = EntryKind::Other;
        EXPECT_EQ(fs.entryInfo(c.path, info), c.found);
        EXPECT_STREQ(kindName(info.kind), kindName(c.kind));
        EXPECT_EQ(info.size, c.size);
        if (c.found)
        {
            std::int64_t micros = 0;
            ASSERT_TRUE(fs.getModifiedTime(c.path, micros));
            EXPECT_EQ(info.modifiedMicros, micros);
        }
    }

    // The listing gives the same kinds from its own data, and nothing else.
    bool listed = false;
    std::map<std::string, EntryKind> expected = {{"file.txt", EntryKind::File}, {"folder", EntryKind::Folder}};
    if (haveLink)
        expected["link"] = EntryKind::Link;
    const std::map<std::string, EntryKind> names = listing(fs, dir.path(), &listed);
    EXPECT_TRUE(listed);
    EXPECT_EQ(names, expected);

    // An empty folder lists as empty; what is no folder does not list at all.
    EXPECT_TRUE(listing(fs, dir.file("folder"), &listed).empty());
    EXPECT_TRUE(listed);
    for (const std::string& notAFolder : {dir.file("file.txt"), dir.file("missing"), dir.file("bad|name")})
    {
        SCOPED_TRACE(notAFolder);
        std::vector<ListedEntry> entries{ListedEntry{"stale", EntryKind::File}};
        EXPECT_FALSE(fs.listFolder(notAFolder, entries));
        EXPECT_TRUE(entries.empty());
    }

    // Only targetInfo follows a link.
    if (haveLink)
    {
        EntryInfo target;
        ASSERT_TRUE(fs.targetInfo(dir.file("link"), target));
        EXPECT_EQ(target.kind, EntryKind::Folder);
        ASSERT_TRUE(writeWindowsFile(dir.file("folder\\inside.txt"), "x"));
        EXPECT_EQ(listing(fs, dir.file("link")).count("inside.txt"), 1u);
    }
    EntryInfo plain;
    ASSERT_TRUE(fs.targetInfo(dir.file("file.txt"), plain));
    EXPECT_EQ(plain.kind, EntryKind::File);
    EXPECT_EQ(plain.size, 5);
    EXPECT_FALSE(fs.targetInfo(dir.file("missing"), plain));
    EXPECT_EQ(plain.kind, EntryKind::Missing);
}

TEST(WindowsFiles, ModifiedTimesRoundTripToTheMicrosecondAndRoundDownFromHundredNanoseconds)
{
    WindowsFileSystem fs;
    WindowsTestFolder dir;
    const std::string file = dir.file("timed.txt");
    ASSERT_TRUE(writeWindowsFile(file, "x"));
    ASSERT_TRUE(fs.createFolder(dir.file("timed folder")));

    const std::int64_t times[] = {
        1700000000123457,  // 2023, odd microseconds
        1,                 // just after 1970
        0,                 // 1970 itself
        -1,                // the last microsecond of 1969
        -315619199876543,  // 1960, a fraction before a whole second
        4102444800000001,  // 2100
    };
    for (const std::string& path : {file, dir.file("timed folder")})
    {
        for (const std::int64_t micros : times)
        {
            SCOPED_TRACE(path + " at " + std::to_string(micros));
            ASSERT_TRUE(fs.setModifiedTime(path, micros));
            std::int64_t read = 0;
            ASSERT_TRUE(fs.getModifiedTime(path, read));
            EXPECT_EQ(read, micros);
            // The system holds exactly ten ticks per microsecond from 1601.
            EXPECT_EQ(lastWriteTicks(path), micros * 10 + kEpochTicks);
            EntryInfo info;
            ASSERT_TRUE(fs.entryInfo(path, info));
            EXPECT_EQ(info.modifiedMicros, micros);
        }
    }

    // A time another program set to 100 ns reads as the microsecond it falls in,
    // before 1970 too: rounded down, never up or towards zero.
    struct Ticks
    {
        std::int64_t ticksSince1970;
        std::int64_t micros;
    };
    const Ticks partial[] = {{17000000001234567, 1700000000123456}, {9, 0}, {-1, -1}, {-15, -2}, {-10, -1}};
    for (const Ticks& t : partial)
    {
        SCOPED_TRACE(t.ticksSince1970);
        ASSERT_TRUE(setLastWriteTicks(file, t.ticksSince1970 + kEpochTicks));
        std::int64_t read = 0;
        ASSERT_TRUE(fs.getModifiedTime(file, read));
        EXPECT_EQ(read, t.micros);
    }

    // 1601 is where FILETIME starts: anything before it is refused, not wrapped.
    ASSERT_TRUE(fs.setModifiedTime(file, 1500000000000000));
    EXPECT_FALSE(fs.setModifiedTime(file, -kEpochTicks / 10 - 1));
    EXPECT_FALSE(fs.setModifiedTime(file, -kEpochTicks / 10));
    std::int64_t kept = 0;
    ASSERT_TRUE(fs.getModifiedTime(file, kept));
    EXPECT_EQ(kept, 1500000000000000);
    EXPECT_FALSE(fs.setModifiedTime(dir.file("missing"), 0));
    EXPECT_FALSE(fs.getModifiedTime(dir.file("missing"), kept));
}

TEST(WindowsFiles, AttributesAreAddedAndClearedWithTheOthersKept)
{
    WindowsFiles files;
    WindowsFileSystem fs;
    WindowsTestFolder dir;
    const std::string file = dir.file("desktop.ini");
    ASSERT_TRUE(writeWindowsFile(file, "[.ShellClassInfo]"));
    EXPECT_FALSE(files.isHidden(file));

    // The shell's mark on the folder, then a hidden file in it: each adds its own.
    ASSERT_TRUE(files.addSystemAttribute(file));
    ASSERT_TRUE(files.addHiddenAttribute(file));
    EXPECT_TRUE(files.isHidden(file));
    EXPECT_TRUE(fs.isHidden(file));
    std::uint32_t attributes = windowsAttributes(file);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_SYSTEM) << attributes;
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN) << attributes;
    ASSERT_TRUE(files.addHiddenAttribute(file)); // already there: nothing changes
    EXPECT_EQ(windowsAttributes(file), attributes);

    // Read-only: seen by both looks, cleared alone.
    EXPECT_FALSE(fs.isReadOnly(file));
    ASSERT_TRUE(files.changeAttributes(file, FILE_ATTRIBUTE_READONLY, 0));
    EXPECT_TRUE(fs.isReadOnly(file));
    EntryInfo info;
    ASSERT_TRUE(fs.entryInfo(file, info));
    EXPECT_TRUE(info.readOnly);
    ASSERT_TRUE(fs.clearReadOnly(file));
    EXPECT_FALSE(fs.isReadOnly(file));
    EXPECT_EQ(windowsAttributes(file) & (FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY),
              static_cast<std::uint32_t>(FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN));
    // Owner read and write: a read-only file becomes writable.
    ASSERT_TRUE(files.changeAttributes(file, FILE_ATTRIBUTE_READONLY, 0));
    ASSERT_TRUE(fs.setCustomPermissions(file));
    EXPECT_FALSE(fs.isReadOnly(file));

    // On a folder the attribute forbids nothing (the shell's customisation
    // mark): not read-only, and clearing leaves the mark.
    const std::string folder = dir.file("customised");
    ASSERT_TRUE(fs.createFolder(folder));
    ASSERT_TRUE(files.changeAttributes(folder, FILE_ATTRIBUTE_READONLY, 0));
    const bool folderMarked = windowsAttributes(folder) & FILE_ATTRIBUTE_READONLY;
    if (!folderMarked)
        std::cout << "[ NOTE     ] this file system keeps no read-only mark on a folder (wine): only the "
                     "answers are checked\n";
    EXPECT_FALSE(fs.isReadOnly(folder));
    ASSERT_TRUE(fs.entryInfo(folder, info));
    EXPECT_FALSE(info.readOnly);
    EXPECT_TRUE(fs.clearReadOnly(folder));
    EXPECT_TRUE(fs.setCustomPermissions(folder));
    if (folderMarked)
    {
        EXPECT_TRUE(windowsAttributes(folder) & FILE_ATTRIBUTE_READONLY);
    }
    // The sync folder's mark for the shell: the system attribute on the folder.
    ASSERT_TRUE(files.addSystemAttribute(folder));
    EXPECT_TRUE(windowsAttributes(folder) & FILE_ATTRIBUTE_SYSTEM);
    EXPECT_TRUE(windowsAttributes(folder) & FILE_ATTRIBUTE_DIRECTORY);

    // No execute bit on Windows: nothing is executable, and "making" a file so
    // succeeds only where a file stands.
    EXPECT_FALSE(fs.isExecutable(file));
    EXPECT_TRUE(fs.setExecutable(file));
    EXPECT_FALSE(fs.isExecutable(file));
    EXPECT_FALSE(fs.setExecutable(folder));
    EXPECT_FALSE(fs.setExecutable(dir.file("missing")));

    // Nothing to change where nothing stands.
    const std::string missing = dir.file("missing");
    EXPECT_FALSE(fs.isHidden(missing));
    EXPECT_FALSE(fs.isReadOnly(missing));
    EXPECT_FALSE(fs.clearReadOnly(missing));
    EXPECT_FALSE(fs.setCustomPermissions(missing));
    EXPECT_FALSE(files.addHiddenAttribute(missing));
    EXPECT_FALSE(files.addSystemAttribute(missing));
}

TEST(WindowsFiles, NamesBeyondAsciiRoundTripExactly)
{
    WindowsFileSystem fs;
    WindowsTestFolder dir;
    const std::string name = "Gr\xC3\xB6\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC.txt"; // "Größe 日本.txt"
    const std::string path = dir.file(name);
    ASSERT_TRUE(fs.replaceFile(path, "inhalt"));

    // On disk under exactly those UTF-16 characters.
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW(forFileCall(dir.file("*.txt")).c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    ::FindClose(search);
    EXPECT_EQ(std::wstring(found.cFileName), std::wstring(L"Gr\u00F6\u00DFe \u65E5\u672C.txt"));

    EXPECT_EQ(listing(fs, dir.path()), (std::map<std::string, EntryKind>{{name, EntryKind::File}}));
    EntryInfo info;
    ASSERT_TRUE(fs.entryInfo(path, info));
    EXPECT_EQ(info.size, 6);
    {
        const auto in = fs.openRead(path);
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>()), "inhalt");
    }

    const std::string renamed = dir.file("\xC3\x9C" "ber \xF0\x9F\x93\x81.txt"); // "Über 📁.txt", a surrogate pair
    ASSERT_TRUE(fs.rename(path, renamed));
    EXPECT_EQ(listing(fs, dir.path()), (std::map<std::string, EntryKind>{{renamed.substr(dir.path().size() + 1),
                                                                            EntryKind::File}}));
    EXPECT_EQ(readWindowsFile(renamed), "inhalt");
    EXPECT_TRUE(fs.remove(renamed));
    EXPECT_TRUE(listing(fs, dir.path()).empty());
}

TEST(WindowsFiles, PathsLongerThanMaxPathWorkThroughout)
{
    WindowsFileSystem fs;
    WindowsTestFolder dir;
    // Six levels of 60 characters: well past the 260 of MAX_PATH.
    std::string folder = dir.path();
    std::vector<std::string> folders;
    for (int level = 0; level < 6; ++level)
    {
        folder += "\\" + std::string(59, static_cast<char>('a' + level)) + std::to_string(level);
        ASSERT_TRUE(fs.createFolder(folder)) << folder.size();
        folders.push_back(folder);
    }
    const std::string file = folder + "\\deep file.txt";
    ASSERT_GT(file.size(), 400u);

    ASSERT_TRUE(fs.replaceFile(file, "deep"));
    EntryInfo info;
    ASSERT_TRUE(fs.entryInfo(file, info));
    EXPECT_EQ(info.kind, EntryKind::File);
    EXPECT_EQ(info.size, 4);
    EXPECT_EQ(listing(fs, folder), (std::map<std::string, EntryKind>{{"deep file.txt", EntryKind::File}}));
    ASSERT_TRUE(fs.setModifiedTime(file, 1600000000000001));
    std::int64_t micros = 0;
    ASSERT_TRUE(fs.getModifiedTime(file, micros));
    EXPECT_EQ(micros, 1600000000000001);

    // An install beside it, from a short path into the long one.
    const std::string source = dir.file("cache.bin");
    ASSERT_TRUE(writeWindowsFile(source, "installed deep"));
    const std::string installed = folder + "\\installed.txt";
    std::string error;
    ASSERT_TRUE(fs.installCopy(source, installed, 14, [](const std::string&) {}, error)) << error;
    ASSERT_TRUE(fs.installMove(source, file, 14, [](const std::string&) {}, error)) << error;
    EXPECT_EQ(readWindowsFile(installed), "installed deep");
    auto in = fs.openRead(file);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>()), "installed deep");
    EXPECT_TRUE(fs.syncFolder(folder));
    in.reset();

    EXPECT_TRUE(fs.remove(file));
    EXPECT_TRUE(fs.remove(installed));
    for (auto level = folders.rbegin(); level != folders.rend(); ++level)
        EXPECT_TRUE(fs.remove(*level)) << level->size();
    EXPECT_TRUE(listing(fs, dir.path()).count("cache.bin") == 0);
    EXPECT_FALSE(windowsEntryExists(folders.front()));
}

TEST(WindowsFiles, AWriterElsewhereIsSeenAsAWriteLock)
{
    WindowsFileSystem fs;
    WindowsTestFolder dir;
    const std::string file = dir.file("document.docx");
    ASSERT_TRUE(writeWindowsFile(file, "draft"));

    struct Case
    {
        const char* what;
        DWORD access; // 0: nobody has it open
        DWORD share;
        bool locked;
    };
    const Case cases[] = {
        {"nobody has it open", 0, 0, false},
        {"a reader that lets others write", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        {"a reader that lets others only read", GENERIC_READ, FILE_SHARE_READ, false},
        {"a writer that lets others read", GENERIC_WRITE, FILE_SHARE_READ, true},
        {"a writer that lets everyone in", GENERIC_READ | GENERIC_WRITE,
         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
        {"a writer that keeps everyone out", GENERIC_WRITE, 0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::optional<OpenedElsewhere> other;
        if (c.access != 0)
        {
            other.emplace(file, c.access, c.share);
            ASSERT_TRUE(other->opened());
        }
        EXPECT_EQ(fs.isWriteLocked(file), c.locked);
    }
    // Closed again: free.
    EXPECT_FALSE(fs.isWriteLocked(file));
    EXPECT_FALSE(fs.isWriteLocked(dir.file("missing")));
    // The probe itself changed nothing.
    EXPECT_EQ(readWindowsFile(file), "draft");
}

TEST(WindowsFiles, ReplaceFileSwapsWholeFilesAndKeepsTheOldOneWhenItCannot)
{
    WindowsFiles files;
    WindowsFileSystem fs;
    WindowsTestFolder dir;
    const std::string settings = dir.file("settings.xml");
    const auto onlyNames = [&](std::initializer_list<std::string> wanted) {
        std::map<std::string, EntryKind> expected;
        for (const std::string& name : wanted)
            expected[name] = EntryKind::File;
        EXPECT_EQ(listing(fs, dir.path()), expected) << "a temporary file was left behind";
    };

    ASSERT_TRUE(fs.replaceFile(settings, "first"));
    EXPECT_EQ(readWindowsFile(settings), "first");
    ASSERT_TRUE(fs.replaceFile(settings, std::string(100000, 'z')));
    EXPECT_EQ(readWindowsFile(settings), std::string(100000, 'z'));
    ASSERT_TRUE(fs.replaceFile(settings, ""));
    EXPECT_EQ(readWindowsFile(settings), "");
    onlyNames({"settings.xml"});

    // What the user set on the old file stays on the new one, read-only too.
    ASSERT_TRUE(files.changeAttributes(settings, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY, 0));
    ASSERT_TRUE(fs.replaceFile(settings, "second"));
    EXPECT_EQ(readWindowsFile(settings), "second");
    EXPECT_TRUE(fs.isHidden(settings));
    EXPECT_TRUE(fs.isReadOnly(settings));
    ASSERT_TRUE(fs.clearReadOnly(settings));
    onlyNames({"settings.xml"});

    // Another program holds the file without letting it be renamed over: the
    // move fails, and the old content is all there is.
    {
        OpenedElsewhere holder(settings, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_TRUE(holder.opened());
        EXPECT_FALSE(fs.replaceFile(settings, "third"));
    }
    EXPECT_EQ(readWindowsFile(settings), "second");
    onlyNames({"settings.xml"});

    // A folder is never replaced by a file.
    ASSERT_TRUE(fs.createFolder(dir.file("folder.xml")));
    EXPECT_FALSE(fs.replaceFile(dir.file("folder.xml"), "x"));
    EntryInfo info;
    ASSERT_TRUE(fs.entryInfo(dir.file("folder.xml"), info));
    EXPECT_EQ(info.kind, EntryKind::Folder);
    // Nor is one written into a folder that is not there.
    EXPECT_FALSE(fs.replaceFile(dir.file("missing\\settings.xml"), "x"));
}

TEST(WindowsFiles, ReadsCreatesRenamesAndRemoves)
{
    WindowsFiles files;
    WindowsFileSystem fs;
    WindowsTestFolder dir;
    EXPECT_EQ(fs.separator(), '\\');
    const std::string a = dir.file("a.txt");
    const std::string b = dir.file("b.txt");
    ASSERT_TRUE(writeWindowsFile(a, "alpha"));
    ASSERT_TRUE(writeWindowsFile(b, "bravo"));

    // Reading: a binary stream that seeks; nothing for a folder or a missing file.
    ASSERT_TRUE(writeWindowsFile(dir.file("binary.bin"), std::string("\r\n\0\x1a\xff", 5)));
    auto in = fs.openRead(dir.file("binary.bin"));
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>()),
              std::string("\r\n\0\x1a\xff", 5));
    in->clear();
    in->seekg(3);
    EXPECT_EQ(in->get(), 0x1a);
    EXPECT_EQ(fs.openRead(dir.file("missing")), nullptr);
    ASSERT_TRUE(fs.createFolder(dir.file("folder")));
    EXPECT_EQ(fs.openRead(dir.file("folder")), nullptr);
    EXPECT_TRUE(fs.canRead(a));
    EXPECT_TRUE(fs.canRead(dir.file("folder")));
    EXPECT_FALSE(fs.canRead(dir.file("missing")));
    {
        // A program that keeps everyone out: not readable now.
        OpenedElsewhere exclusive(a, GENERIC_READ, 0);
        ASSERT_TRUE(exclusive.opened());
        EXPECT_FALSE(fs.canRead(a));
    }

    // A read that fails (a range another program locked) is an error on the
    // stream, never an early end of the file.
    {
        HANDLE locker = ::CreateFileW(forFileCall(dir.file("binary.bin")).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(locker, INVALID_HANDLE_VALUE);
        OVERLAPPED whole{};
        ASSERT_TRUE(::LockFileEx(locker, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 5, 0, &whole));
        char buffer[16];
        DWORD got = 0;
        HANDLE probe = ::CreateFileW(forFileCall(dir.file("binary.bin")).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(probe, INVALID_HANDLE_VALUE);
        const bool enforced = !::ReadFile(probe, buffer, sizeof buffer, &got, nullptr);
        ::CloseHandle(probe);
        if (enforced)
        {
            auto locked = fs.openRead(dir.file("binary.bin"));
            ASSERT_NE(locked, nullptr);
            locked->read(buffer, sizeof buffer);
            EXPECT_TRUE(locked->bad());
            EXPECT_EQ(locked->gcount(), 0);
        }
        else if (runningUnderWine())
        {
            // wine keeps the lock but reads past it; the process's own memory,
            // read from address 0, fails for real.
            auto failing = fs.openRead("Z:\\proc\\self\\mem");
            ASSERT_NE(failing, nullptr);
            failing->read(buffer, sizeof buffer);
            EXPECT_TRUE(failing->bad());
            EXPECT_EQ(failing->gcount(), 0);
        }
        ::UnlockFileEx(locker, 0, 5, 0, &whole);
        ::CloseHandle(locker);
    }

    // An open reader does not stop the file from being renamed away (a save
    // that keeps the old version aside) or written.
    {
        auto reading = fs.openRead(a);
        ASSERT_NE(reading, nullptr);
        EXPECT_TRUE(fs.rename(a, dir.file("a.old")));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*reading), std::istreambuf_iterator<char>()), "alpha");
        EXPECT_TRUE(writeWindowsFile(dir.file("a.old"), "saved"));
    }
    ASSERT_TRUE(fs.rename(dir.file("a.old"), a));
    EXPECT_EQ(readWindowsFile(a), "saved");

    // Folders: made once, never over something.
    EXPECT_FALSE(fs.createFolder(dir.file("folder")));
    EXPECT_FALSE(fs.createFolder(a));
    EXPECT_FALSE(fs.createFolder(dir.file("missing\\child")));

    // Rename replaces a file, but not a read-only one or a folder.
    ASSERT_TRUE(fs.rename(a, b));
    EXPECT_FALSE(windowsEntryExists(a));
    EXPECT_EQ(readWindowsFile(b), "saved");
    ASSERT_TRUE(writeWindowsFile(a, "again"));
    ASSERT_TRUE(files.changeAttributes(b, FILE_ATTRIBUTE_READONLY, 0));
    EXPECT_FALSE(fs.rename(a, b));
    EXPECT_EQ(readWindowsFile(a), "again");
    EXPECT_EQ(readWindowsFile(b), "saved");
    EXPECT_FALSE(fs.rename(a, dir.file("folder")));
    EXPECT_EQ(readWindowsFile(a), "again");
    EXPECT_FALSE(fs.rename(dir.file("missing"), dir.file("other")));

    // Remove: true when nothing is left; a read-only file and a folder with
    // something in it stay.
    EXPECT_FALSE(fs.remove(b));
    EXPECT_EQ(readWindowsFile(b), "saved");
    ASSERT_TRUE(fs.clearReadOnly(b));
    EXPECT_TRUE(fs.remove(b));
    EXPECT_FALSE(windowsEntryExists(b));
    EXPECT_TRUE(fs.remove(b));
    EXPECT_TRUE(fs.remove(dir.file("missing\\below")));
    ASSERT_TRUE(writeWindowsFile(dir.file("folder\\kept.txt"), "kept"));
    EXPECT_FALSE(fs.remove(dir.file("folder")));
    EXPECT_EQ(readWindowsFile(dir.file("folder\\kept.txt")), "kept");
    EXPECT_TRUE(fs.remove(dir.file("folder\\kept.txt")));
    EXPECT_TRUE(fs.remove(dir.file("folder")));
    EXPECT_FALSE(windowsEntryExists(dir.file("folder")));

    // A file another program is reading goes at once where the system deletes
    // with POSIX semantics; where it knows only the classic deletion, the name
    // stays until the reader closes it, and remove says so.
    ASSERT_TRUE(writeWindowsFile(dir.file("read elsewhere.txt"), "busy"));
    {
        OpenedElsewhere reader(dir.file("read elsewhere.txt"), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        ASSERT_TRUE(reader.opened());
        const bool removed = fs.remove(dir.file("read elsewhere.txt"));
        EXPECT_EQ(removed, !windowsEntryExists(dir.file("read elsewhere.txt")));
        if (!removed)
            std::cout << "[ NOTE     ] no POSIX deletion here: the name waits for the reader\n";
    }
    EXPECT_FALSE(windowsEntryExists(dir.file("read elsewhere.txt")));
    // A reader that does not share deletion keeps the file.
    ASSERT_TRUE(writeWindowsFile(dir.file("locked.txt"), "locked"));
    {
        OpenedElsewhere reader(dir.file("locked.txt"), GENERIC_READ, FILE_SHARE_READ);
        ASSERT_TRUE(reader.opened());
        EXPECT_FALSE(fs.remove(dir.file("locked.txt")));
    }
    EXPECT_EQ(readWindowsFile(dir.file("locked.txt")), "locked");

    // A link goes itself; what it leads to stays.
    ASSERT_TRUE(fs.createFolder(dir.file("target")));
    ASSERT_TRUE(writeWindowsFile(dir.file("target\\inside.txt"), "inside"));
    if (makeLink(dir.file("link"), dir.file("target"), true))
    {
        EXPECT_TRUE(fs.remove(dir.file("link")));
        EXPECT_FALSE(windowsEntryExists(dir.file("link")));
        EXPECT_EQ(readWindowsFile(dir.file("target\\inside.txt")), "inside");
    }
}

TEST(WindowsFiles, FlushesReachTheDisk)
{
    WindowsFiles files;
    WindowsTestFolder dir;
    const std::string file = dir.file("data.bin");
    ASSERT_TRUE(writeWindowsFile(file, "data"));
    EXPECT_TRUE(files.flushFile(file));
    EXPECT_TRUE(files.flushFolder(dir.path()));
    EXPECT_FALSE(files.flushFile(dir.file("missing")));
    EXPECT_FALSE(files.flushFolder(dir.file("missing")));
}
