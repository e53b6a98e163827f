/*
 * Checks the Windows platform layer against the running system: folders and environment, DPAPI
 * secrets, launching, thread priority, shell links, the single-instance lock and registry values.
 * Where it can, a test confirms a result by a second route, such as a direct Win32 call, the
 * shell's own link reader or a raw registry read, so that writer and reader cannot share a mistake
 * unseen. Environment and working directory belong to the whole process, so the tests that change
 * them put them back. The lock tests start this same executable again as a child, which takes its
 * orders from environment variables and answers through a file. Lock and registry names are made
 * unique, because several test programs may run at once.
 */
#include "platform/SingleInstanceLock.h"
#include "platform/WindowsLauncher.h"
#include "platform/WindowsPath.h"
#include "platform/WindowsPlatform.h"
#include "platform/WindowsProcess.h"
#include "platform/WindowsShellLink.h"
#include "support/Base64.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "ui/RegistryKey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <windows.h>

#include <dpapi.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlguid.h>
#include <shobjidl.h>

using Nobrel::Platform::Platform;
using Nobrel::Platform::SingleInstanceLock;
using Nobrel::Platform::WindowsLauncher;
using Nobrel::Platform::WindowsPlatform;
using Nobrel::Platform::WindowsShellLink;
using Nobrel::Sync::RegistryKey;
using Nobrel::Test::ScopedEnv;
using Nobrel::Test::TempDir;
using Nobrel::Test::readFile;
using Nobrel::Test::writeFile;
namespace WindowsPath = Nobrel::Platform::WindowsPath;

namespace {

// Folds A to Z only and depends on no locale. The bytes of a UTF-8 sequence lie outside that range
// and pass unchanged, so "Ü" and "ü" stay different while "C:\Data" and "c:\data" become equal.
std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Looks at the form alone, not at the disk. "C:\" is the shortest text that passes; "C:/x", "C:x"
// and "\\server\share" do not. The size test comes first so that the two indexes stay in range.
bool isAbsoluteDrivePath(const std::string& path)
{
    return path.size() >= 3 && path[1] == ':' && path[2] == '\\';
}

// Goes through wide text, the native form of a path on Windows, so that no code page has a say in
// names such as "名前".
std::filesystem::path native(const std::string& path)
{
    return std::filesystem::path(WindowsPath::widen(path));
}

std::string currentDirectory()
{
    std::vector<wchar_t> buffer(32768);
    // On success the count leaves out the terminator, so buffer and count give exactly the text.
    // On failure it is 0 and the result is an empty string.
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    return WindowsPath::narrow(std::wstring(buffer.data(), n));
}

/// Sets (or with nullopt removes) a variable of the process's environment, the
/// one the system's wide calls read, for the life of the object.
class ScopedWideEnv
{
public:
    // The old value is read before the new one is written, since the destructor has nothing else
    // to restore from. With nullopt a null pointer reaches SetEnvironmentVariableW, which deletes
    // the variable.
    ScopedWideEnv(const wchar_t* name, const std::optional<std::string>& value) : _name(name)
    {
        wchar_t old[32768];
        const DWORD n = ::GetEnvironmentVariableW(name, old, 32768);
        // Only a value that was found and fitted into the buffer is remembered. Otherwise _old
        // stays unset and the destructor removes the variable.
        if (n > 0 && n < 32768)
            _old = std::wstring(old, n);
        ::SetEnvironmentVariableW(name, value ? WindowsPath::widen(*value).c_str() : nullptr);
    }
    ~ScopedWideEnv()
    {
        ::SetEnvironmentVariableW(_name.c_str(), _old ? _old->c_str() : nullptr);
    }
    // A copy would write the old value back a second time, at the end of its own life.
    ScopedWideEnv(const ScopedWideEnv&) = delete;
    ScopedWideEnv& operator=(const ScopedWideEnv&) = delete;

private:
    // A copy of the text, because the destructor needs the name after the caller's pointer may
    // have gone.
    std::wstring _name;
    std::optional<std::wstring> _old;
};

/// A name no other test process uses at the same time (ctest runs them side by side).
std::string uniqueName(const std::string& stem)
{
    static std::atomic<int> counter{0};
    // The process id separates programs running side by side, the tick count a later process that
    // is given the same id, and the counter two calls within one tick. The first call for "lock"
    // in process 4312 at tick 98765 gives "lock-4312-98765-1".
    return stem + "-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64()) + "-" +
           std::to_string(++counter);
}

} // namespace

// --- locations ---

TEST(WindowsLocationsTest, ProgramHomeDesktopAndName)
{
    WindowsPlatform platform;
    const std::string program = platform.executablePath();
    ASSERT_TRUE(isAbsoluteDrivePath(program)) << program;
    // Compared in lower case, as the case of the program's name on disk does not matter. The
    // folder in front depends on the build, so the name is only searched for.
    EXPECT_NE(lower(program).find("windowssystemtest.exe"), std::string::npos) << program;
    EXPECT_TRUE(std::filesystem::is_regular_file(native(program))) << program;

    const std::string home = platform.homePath();
    EXPECT_TRUE(isAbsoluteDrivePath(home)) << home;
    EXPECT_TRUE(std::filesystem::is_directory(native(home))) << home;
    // Only the form is checked here, while the home folder above must also exist as a directory.
    EXPECT_TRUE(isAbsoluteDrivePath(platform.desktopPath())) << platform.desktopPath();

    const std::string node = platform.nodeName();
    EXPECT_FALSE(node.empty());
    EXPECT_EQ(node.find('.'), std::string::npos) << "the host name without its domain: " << node;

    // The lock falls back to its own folder (and is a named mutex anyway).
    EXPECT_EQ(platform.runtimePath(), "");
}

TEST(WindowsLocationsTest, DataAndConfigurationFollowTheEnvironment)
{
    WindowsPlatform platform;
    struct Case
    {
        // nullopt means the variable is removed for this row, not set to an empty text.
        std::optional<std::string> appData;
        std::optional<std::string> localAppData;
        std::string expectedAppData;   ///< empty: the known folder
        std::string expectedConfig;    ///< empty: the known folder + "\NobrelSync"
    };
    // The second row's local folder ends in a backslash, and the expected path still has just one
    // separator before "NobrelSync". The third row does the same with a drive root, whose own
    // backslash must also survive in the data path. The last row removes both variables.
    const Case cases[] = {
        {"C:\\data\\roaming", "C:\\data\\local", "C:\\data\\roaming", "C:\\data\\local\\NobrelSync"},
        {"D:\\ünïcode 名前", "D:\\lokal\\", "D:\\ünïcode 名前", "D:\\lokal\\NobrelSync"},
        {"E:\\", "E:\\", "E:\\", "E:\\NobrelSync"},
        {std::nullopt, std::nullopt, "", ""},
    };
    for (const Case& c : cases)
    {
        // Not through the C runtime, which would pass the text through the ANSI
        // code page: users' folders have names in any script.
        ScopedWideEnv appData(L"APPDATA", c.appData);
        // Both objects end with the pass through the loop, so the next row starts from the
        // process's own values again.
        ScopedWideEnv localAppData(L"LOCALAPPDATA", c.localAppData);
        const std::string data = platform.appDataPath();
        const std::string config = platform.userConfigPath();
        if (c.expectedAppData.empty())
        {
            // Unset: the shell's folders, still absolute and of this user.
            EXPECT_TRUE(isAbsoluteDrivePath(data)) << data;
            EXPECT_TRUE(isAbsoluteDrivePath(config)) << config;
            // "\NobrelSync" has 11 characters, the backslash included, so this compares the end of
            // the path. What precedes it depends on the user and cannot be spelled out here.
            EXPECT_EQ(config.substr(config.size() - 11), "\\NobrelSync") << config;
        }
        else
        {
            EXPECT_EQ(data, c.expectedAppData);
            EXPECT_EQ(config, c.expectedConfig);
        }
        // The configuration never lies inside the default data folder.
        EXPECT_NE(lower(config).rfind(lower(data + "\\NobrelSyncData"), 0), 0u) << config;
    }
}

TEST(WindowsLocationsTest, WorkingDirectory)
{
    WindowsPlatform platform;
    TempDir dir;
    // Kept for the last step, which must leave the folder again before dir is destroyed: Windows
    // does not remove a directory that is some process's current one.
    const std::string before = currentDirectory();
    const std::string unicode = dir.path() + "\\Ordner ü 名前";
    ASSERT_TRUE(std::filesystem::create_directory(native(unicode)));

    EXPECT_TRUE(platform.setWorkingDirectory(unicode));
    EXPECT_EQ(lower(currentDirectory()), lower(unicode));
    // Refused: nothing changes.
    EXPECT_FALSE(platform.setWorkingDirectory(""));
    // A folder that does not exist is refused like the empty text above, and the check after it
    // shows that the folder set first is still current.
    EXPECT_FALSE(platform.setWorkingDirectory(dir.path() + "\\missing"));
    EXPECT_EQ(lower(currentDirectory()), lower(unicode));

    // The checks since the change are EXPECTs, which do not end the test, so this line is reached
    // even when one of them fails.
    ASSERT_TRUE(platform.setWorkingDirectory(before));
}

// --- protected data ---

TEST(WindowsProtectedDataTest, RoundTrip)
{
    WindowsPlatform platform;
    // The fourth entry needs its explicit length, or the string would end at the NUL inside it.
    // The literal has 16 characters, so 17 takes in its terminator as well and the secret also
    // ends in a NUL. The last entry shows that a long secret is not cut.
    const std::string secrets[] = {
        "",
        "hunter2",
        "pässwörd 名前 🔑",
        std::string("with\0nul\xff\x01 bytes", 17),
        std::string(100000, 's'),
    };
    for (const std::string& secret : secrets)
    {
        std::string text;
        ASSERT_TRUE(platform.protectData(secret, text)) << secret.size();
        // With start position 0, rfind can match only at the very beginning, so a result of 0
        // means "starts with".
        EXPECT_EQ(text.rfind("dpapi1:", 0), 0u);
        // An empty secret is found in any text, and a very short one could turn up in the encoded
        // text by chance. The shortest secret searched for here is "hunter2" with 7 characters.
        if (secret.size() > 4)
        {
            EXPECT_EQ(text.find(secret), std::string::npos) << "stored in the clear";
        }
        EXPECT_EQ(platform.secretForm(text), Platform::SecretForm::Local);
        // Filled beforehand so that the comparison proves the output was replaced, also by nothing
        // when the secret is empty.
        std::string plain = "left over";
        ASSERT_TRUE(platform.unprotectData(text, plain));
        EXPECT_EQ(plain, secret);

        // Named secrets take the same form: Windows has no keyring here.
        std::string stored;
        ASSERT_TRUE(platform.storeSecret("store-id/password", secret, stored));
        EXPECT_EQ(stored.rfind("dpapi1:", 0), 0u);
        ASSERT_TRUE(platform.readSecret(stored, plain));
        EXPECT_EQ(plain, secret);
        EXPECT_TRUE(platform.removeSecret(stored));
    }
    // Fits the loop above, where storeSecret returned the protected text itself and not a
    // reference to a keyring entry.
    EXPECT_FALSE(platform.secretKeyringAvailable());
}

TEST(WindowsProtectedDataTest, RefusesWhatItDidNotMake)
{
    WindowsPlatform platform;
    std::string good;
    ASSERT_TRUE(platform.protectData("the secret", good));
    std::string blob;
    // "dpapi1:" is 7 characters long, so the rest is the encoded blob. The decoded bytes are the
    // raw material for the tampered and the shortened case below.
    ASSERT_TRUE(Nobrel::Data::Base64::decode(good.substr(7), blob));
    // The blob ends in its signature over the rest.
    std::string tampered = blob;
    // Flips one bit and keeps the length, so only a check of the content can notice it.
    tampered.back() = static_cast<char>(tampered.back() ^ 0x01);

    // The same user's DPAPI without this program's entropy: another program's blob.
    const char data[] = "the secret";
    // The length leaves out the literal's terminator and is 10 for "the secret". The cast is
    // needed because DATA_BLOB holds a non-const pointer; CryptProtectData only reads its input.
    DATA_BLOB in{sizeof(data) - 1, reinterpret_cast<BYTE*>(const_cast<char*>(data))};
    DATA_BLOB out{0, nullptr};
    // The third argument is the entropy, null here. The blob is valid for this user, so its
    // refusal has to come from the missing entropy alone.
    ASSERT_TRUE(::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
    // Encoded into a string of its own first, because the buffer allocated by CryptProtectData is
    // freed on the next line.
    const std::string foreign = "dpapi1:" + Nobrel::Data::Base64::encode(out.pbData, out.cbData);
    ::LocalFree(out.pbData);

    const std::pair<std::string, std::string> cases[] = {
        {"", "empty"},
        {"the secret", "plain text"},
        {"dpapi1:", "no blob"},
        {"dpapi1:!!not base64!!", "not base64"},
        {"dpapi1:" + Nobrel::Data::Base64::encode(std::string("not a DPAPI blob at all")), "not a blob"},
        {"dpapi1:" + Nobrel::Data::Base64::encode(tampered), "tampered blob"},
        {"dpapi1:" + Nobrel::Data::Base64::encode(blob.substr(0, blob.size() - 1)), "cut short"},
        {good + "\n", "a line break after it"},
        {" " + good, "a blank before it"},
        {"DPAPI1:" + good.substr(7), "prefix in other case"},
        {"enc1:" + good.substr(7), "a Linux key file's form"},
        {"ss1:store-id/password", "a keyring reference"},
        {foreign, "another program's entropy"},
    };
    for (const auto& [text, what] : cases)
    {
        // A refusal must empty the output as well as return false, so that a caller who overlooks
        // the result does not go on with an older secret. Both ways of reading are held to that,
        // each with a freshly filled string.
        std::string plain = "left over";
        EXPECT_FALSE(platform.unprotectData(text, plain)) << what;
        EXPECT_EQ(plain, "") << what;
        plain = "left over";
        EXPECT_FALSE(platform.readSecret(text, plain)) << what;
        EXPECT_EQ(plain, "") << what;
    }
}

TEST(WindowsProtectedDataTest, SecretForms)
{
    WindowsPlatform platform;
    using Form = Platform::SecretForm;
    // The prefix alone decides, in this exact case and with its colon. "dpapi1:AAAA" counts as
    // Local although nothing was ever protected in it, while "dpapi1" and "DPAPI1:AAAA" count as
    // plain text.
    const std::pair<std::string, Form> cases[] = {
        {"dpapi1:AAAA", Form::Local},
        // Made on Linux: never to be taken for the password itself.
        {"enc1:AAAA", Form::Local},
        {"ss1:id/password", Form::Keyring},
        {"", Form::Plain},
        {"hunter2", Form::Plain},
        {"dpapi1", Form::Plain},
        {"DPAPI1:AAAA", Form::Plain},
    };
    for (const auto& [stored, form] : cases)
        EXPECT_EQ(platform.secretForm(stored), form) << stored;
}

// --- launching ---

TEST(WindowsLauncherTest, RefusesWhatIsNoWebAddressOrExistingAbsolutePath)
{
    WindowsPlatform platform;
    TempDir dir;
    // The entry with a NUL has 13 characters. Read only up to the NUL it would be "C:\Windows", a
    // folder that normally exists, so the check must cover the full length. "C:relative" depends
    // on the drive's current folder and "\rooted" on the current drive, so neither is absolute.
    // The web addresses in the list lack a host or use another scheme.
    const std::string refused[] = {
        "",
        "-h",
        "--select,C:\\Windows",
        std::string("C:\\Windows\0\\x", 13),
        "C:\\Win\"dows",
        "notes.txt",
        "sub\\folder",
        "C:relative",
        "\\rooted\\without\\drive",
        "\\\\.\\PhysicalDrive0",
        "\\\\?\\C:\\Windows",
        "file:///C:/Windows/System32/calc.exe",
        "ms-settings:privacy",
        "javascript:alert(1)",
        "calc",
        "http://",
        "https://",
        "ftp://example.invalid/",
        dir.path() + "\\missing",
        dir.path() + "\\missing\\file.txt",
    };
    for (const std::string& text : refused)
        EXPECT_FALSE(platform.launch(text)) << text;
}

TEST(WindowsLauncherTest, ExplorerSelectsTheFileByOneQuotedArgument)
{
    // Nothing is started in this test; the path only serves as the first word of the command line.
    const std::wstring explorer = L"C:\\Windows\\explorer.exe";
    // Parsed back by the rules Explorer's command line is read with: the path
    // comes back exactly, whatever its blanks, commas or backslashes.
    const std::wstring paths[] = {
        L"C:\\Users\\a\\NobrelSync\\report.pdf",
        L"C:\\Users\\a b\\Nobrel Sync\\two words.txt",
        L"C:\\x,y\\a,b.txt",
        L"\\\\server\\share\\folder\\file",
        L"C:\\trailing\\",
        L"C:\\ünï\\名前.txt",
        L"C:\\odd\\\"quote\\\\\"",
    };
    for (const std::wstring& path : paths)
    {
        // Two kinds of path are hard here. Unquoted, the one ending in "two words.txt" would fall
        // apart at its three blanks and give 5 arguments instead of 2. In "C:\trailing\" the last
        // backslash stands before the closing quote and would escape it unless doubled.
        const std::wstring line = WindowsLauncher::explorerSelectCommandLine(explorer, path);
        int count = 0;
        // Returns the array and its strings as one block, which a single LocalFree releases.
        LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &count);
        ASSERT_NE(argv, nullptr);
        ASSERT_EQ(count, 2) << WindowsPath::narrow(line);
        EXPECT_EQ(std::wstring(argv[0]), explorer);
        // The comma after "/select" belongs to the argument, so option and path must arrive
        // together as one word.
        EXPECT_EQ(std::wstring(argv[1]), L"/select," + path) << WindowsPath::narrow(line);
        ::LocalFree(argv);
    }
}

// --- the process ---

TEST(WindowsProcessTest, LowestPriorityForTheCallingThreadOnly)
{
    WindowsPlatform platform;
    const int before = ::GetThreadPriority(::GetCurrentThread());
    // Written by the worker and read here only after join, which orders the two, so no lock or
    // atomic is needed.
    bool set = false;
    int inThread = THREAD_PRIORITY_NORMAL;
    std::thread worker([&] {
        set = platform.setCurrentThreadLowestPriority();
        inThread = ::GetThreadPriority(::GetCurrentThread());
    });
    worker.join();
    EXPECT_TRUE(set);
    // Lower is allowed too: THREAD_PRIORITY_IDLE is -15 and THREAD_PRIORITY_LOWEST is -2. The
    // starting value THREAD_PRIORITY_NORMAL is 0 and would fail.
    EXPECT_LE(inThread, THREAD_PRIORITY_LOWEST);
    EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), before);
}

// --- the desktop's folder shortcut ---

namespace {

// Written by readLink once the link file has loaded. If loading fails, both strings keep what they
// held.
struct LinkContent
{
    std::string target;
    std::string description;
};

/// Reads a shell link back through the shell, as Explorer would.
bool readLink(const std::string& path, LinkContent& content)
{
    // S_FALSE, returned when COM is already set up on this thread, counts as success and needs its
    // own CoUninitialize. A failure must not be balanced by one, which is why the result is kept.
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bool ok = false;
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    // Each step runs only if the one before it succeeded, so link and file are set wherever they
    // are used. IPersistFile is another interface of the same object; loading through it fills
    // what IShellLinkW then reports.
    if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                     reinterpret_cast<void**>(&link))) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
        SUCCEEDED(file->Load(WindowsPath::widen(path).c_str(), STGM_READ)))
    {
        wchar_t target[MAX_PATH] = {};
        wchar_t description[INFOTIPSIZE] = {};
        // SLGP_RAWPATH asks for the target as the link stores it, without expanding environment
        // variables in it.
        ok = SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH)) &&
             SUCCEEDED(link->GetDescription(description, INFOTIPSIZE));
        content.target = WindowsPath::narrow(target);
        content.description = WindowsPath::narrow(description);
    }
    // Each interface holds its own reference. Both must be released before CoUninitialize, as COM
    // objects may not be used after it.
    if (file)
        file->Release();
    if (link)
        link->Release();
    if (SUCCEEDED(init))
        ::CoUninitialize();
    return ok;
}

std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(native(folder)))
        names.push_back(WindowsPath::narrow(entry.path().filename().wstring()));
    // A directory iterator promises no order, so the names are sorted to be comparable with a
    // fixed list. Capitals sort before small letters.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(WindowsShellLinkTest, MakesAFolderShortcut)
{
    WindowsPlatform platform;
    TempDir dir;
    const std::string target = dir.path() + "\\Nobrel Sync ü";
    const std::string desktop = dir.path() + "\\Desktop";
    ASSERT_TRUE(std::filesystem::create_directory(native(target)));
    ASSERT_TRUE(std::filesystem::create_directory(native(desktop)));

    // ".lnk" is added when missing and kept (in any case) when given.
    const std::pair<std::string, std::string> cases[] = {
        {"NobrelSync", "NobrelSync.lnk"},
        {"Other.LNK", "Other.LNK"},
    };
    for (const auto& [name, file] : cases)
    {
        ASSERT_TRUE(platform.createFolderLink(target, desktop + "\\" + name)) << name;
        LinkContent content;
        // Opened under the expected file name, so a missing or doubled ".lnk" fails here already.
        ASSERT_TRUE(readLink(desktop + "\\" + file, content)) << file;
        EXPECT_EQ(lower(content.target), lower(target));
        EXPECT_EQ(content.description, "Sync Folder");
    }
    // No temporary file is left beside them.
    EXPECT_EQ(namesIn(desktop), (std::vector<std::string>{"NobrelSync.lnk", "Other.LNK"}));
}

TEST(WindowsShellLinkTest, NeverReplacesAnExistingEntry)
{
    WindowsPlatform platform;
    TempDir dir;
    const std::string target = dir.path() + "\\sync";
    const std::string desktop = dir.path() + "\\Desktop";
    ASSERT_TRUE(std::filesystem::create_directory(native(target)));
    ASSERT_TRUE(std::filesystem::create_directory(native(desktop)));
    // Three kinds of entry stand in the way: a file that is no link at all, a folder whose name
    // ends in ".lnk", and a real link made by the same call.
    writeFile(desktop + "\\NobrelSync.lnk", "the user's own");
    ASSERT_TRUE(std::filesystem::create_directory(native(desktop + "\\Folder.lnk")));
    ASSERT_TRUE(platform.createFolderLink(target, desktop + "\\Mine"));
    LinkContent before;
    ASSERT_TRUE(readLink(desktop + "\\Mine.lnk", before));

    // "NobrelSync" and "NobrelSync.lnk" lead to the same file, so leaving out the ending must not
    // get round the check.
    const std::string refused[] = {"NobrelSync", "NobrelSync.lnk", "Folder", "Mine"};
    // The target differs from the first one, so a link replaced in spite of the refusal would show
    // in the comparison of before and after.
    for (const std::string& name : refused)
        EXPECT_FALSE(platform.createFolderLink(dir.path() + "\\elsewhere", desktop + "\\" + name)) << name;

    EXPECT_EQ(readFile(desktop + "\\NobrelSync.lnk"), "the user's own");
    EXPECT_TRUE(std::filesystem::is_directory(native(desktop + "\\Folder.lnk")));
    LinkContent after;
    ASSERT_TRUE(readLink(desktop + "\\Mine.lnk", after));
    EXPECT_EQ(after.target, before.target);
    // The exact list also rules out a second link under a changed name and a temporary file left
    // by a refused attempt.
    EXPECT_EQ(namesIn(desktop), (std::vector<std::string>{"Folder.lnk", "Mine.lnk", "NobrelSync.lnk"}));

    // A desktop that is not there: nothing is made.
    EXPECT_FALSE(platform.createFolderLink(target, dir.path() + "\\missing\\NobrelSync"));
    // The missing parent folder must not be created on the way either.
    EXPECT_FALSE(std::filesystem::exists(native(dir.path() + "\\missing")));
}

// --- the single-instance lock ---

namespace {

// Parent and child are the same program, so both ends share these names. The child test skips
// itself unless all four are set.
const char* const kChildFolder = "NOBREL_LOCK_CHILD_FOLDER";
const char* const kChildName = "NOBREL_LOCK_CHILD_NAME";
const char* const kChildReport = "NOBREL_LOCK_CHILD_REPORT";
const char* const kChildHold = "NOBREL_LOCK_CHILD_HOLD";

// The child writes this text to its report and the parent compares it literally, so a changed word
// here needs the same change in the tests.
const char* resultText(SingleInstanceLock::Result result)
{
    switch (result)
    {
    case SingleInstanceLock::Result::Acquired: return "Acquired";
    case SingleInstanceLock::Result::HeldElsewhere: return "HeldElsewhere";
    case SingleInstanceLock::Result::Failed: return "Failed";
    }
    // Reached only by a value outside the enumeration. It is not empty, so a waiting parent gets a
    // wrong answer at once instead of running into its time limit.
    return "?";
}

/// This test program run again as a child that tries the lock (see
/// SingleInstanceLockChild below), told what to do through its environment.
class LockChild
{
public:
    LockChild(const std::string& name, const std::string& folder, const std::string& report, bool hold)
    {
        // The four variables need to last only until CreateProcessW has given the child its own
        // copy of the environment, so they can end with this constructor.
        ScopedEnv a(kChildName, name);
        ScopedEnv b(kChildFolder, folder);
        ScopedEnv c(kChildReport, report);
        ScopedEnv d(kChildHold, std::string(hold ? "1" : "0"));
        wchar_t program[32768];
        const DWORD n = ::GetModuleFileNameW(nullptr, program, 32768);
        // The program path is quoted because its folders may contain blanks. The filter picks the
        // one child test, and since its DISABLED_ prefix keeps it out of normal runs, the second
        // option is needed to run it. CreateProcessW may write into the command line, so this has
        // to be a modifiable string.
        std::wstring line = L"\"" + std::wstring(program, n) +
                            L"\" --gtest_filter=SingleInstanceLockChild.DISABLED_TryLock "
                            L"--gtest_also_run_disabled_tests";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        // Handle inheritance is off, so a lock handle held by this process cannot pass to the
        // child that way. The null environment means a copy of the parent's.
        if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        {
            ::CloseHandle(process.hThread);
            // Stays null when the start failed, which is what started() reports.
            _process = process.hProcess;
        }
    }
    ~LockChild()
    {
        // Also right for a child that has ended by itself: terminating it then has no effect and
        // the wait returns at once.
        kill();
    }
    bool started() const { return _process != nullptr; }
    /// Ends it the way a crash does: no code of its own runs.
    void kill()
    {
        // Makes a second call harmless, such as the destructor's after an explicit kill().
        // TerminateProcess only requests the end, so the wait that follows it matters: after it
        // the system has closed the child's handles, and the caller may expect the lock to be
        // free.
        if (!_process)
            return;
        ::TerminateProcess(_process, 9);
        ::WaitForSingleObject(_process, 60000);
        ::CloseHandle(_process);
        _process = nullptr;
    }

private:
    HANDLE _process = nullptr;
};

/// The child's answer; empty when it gave none in time (a wine process may take
/// seconds to start).
std::string waitForReport(const std::string& path)
{
    // 1200 rounds of 50 ms make up to 60 seconds, plus the time for the reads.
    for (int i = 0; i < 1200; ++i)
    {
        // An empty text means "not yet", so a report must never be empty.
        const std::string text = readFile(path);
        if (!text.empty())
            return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

} // namespace

// Run only as the child of the lock tests.
TEST(SingleInstanceLockChild, DISABLED_TryLock)
{
    const char* name = std::getenv(kChildName);
    const char* folder = std::getenv(kChildFolder);
    const char* report = std::getenv(kChildReport);
    const char* hold = std::getenv(kChildHold);
    if (!name || !folder || !report || !hold)
        GTEST_SKIP() << "only run by the lock tests";
    SingleInstanceLock lock(name, folder);
    // The lock object lives to the end of the test, so a child told not to hold it still has it
    // while the report is written and gives it up on return.
    const SingleInstanceLock::Result result = lock.tryLock();
    // Written beside and renamed: the parent never reads half an answer.
    const std::string partial = std::string(report) + ".part";
    writeFile(partial, resultText(result));
    ::MoveFileExW(WindowsPath::widen(partial).c_str(), WindowsPath::widen(report).c_str(), MOVEFILE_REPLACE_EXISTING);
    // Sleeps for two minutes, twice as long as the parent waits for a report, so that the lock is
    // still held when the parent tries it. A child that was refused has nothing to hold and ends.
    if (std::string(hold) == "1" && result == SingleInstanceLock::Result::Acquired)
        ::Sleep(120000); // until killed; never forever
}

TEST(SingleInstanceLockTest, OneHolderInTheProcess)
{
    TempDir dir;
    const std::string name = uniqueName("lock");
    SingleInstanceLock first(name, dir.path());
    SingleInstanceLock second(name, dir.path());
    EXPECT_EQ(first.path(), dir.path() + "\\" + name + ".lock");

    ASSERT_EQ(first.tryLock(), SingleInstanceLock::Result::Acquired);
    // Asking again does not count up: after two successful calls the single unlock() below frees
    // the lock.
    EXPECT_EQ(first.tryLock(), SingleInstanceLock::Result::Acquired) << "held already";
    // Both objects are used on the same thread, which a Windows mutex would let in again. The
    // second object must be refused all the same.
    EXPECT_EQ(second.tryLock(), SingleInstanceLock::Result::HeldElsewhere);
    EXPECT_TRUE(SingleInstanceLock::isHeld(name, dir.path()));
    // The folder's name in another case or with other separators is the same folder.
    std::string folded = lower(dir.path());
    for (char& c : folded)
        if (c == '\\')
            c = '/';
    // Has the same name, with the folder in lower case and with forward slashes, so the identity
    // of the lock cannot rest on the folder's raw text.
    SingleInstanceLock other(name, folded);
    EXPECT_EQ(other.tryLock(), SingleInstanceLock::Result::HeldElsewhere);
    // Another name is another lock.
    SingleInstanceLock unrelated(name + "-other", dir.path());
    EXPECT_EQ(unrelated.tryLock(), SingleInstanceLock::Result::Acquired);

    first.unlock();
    EXPECT_FALSE(first.isLocked());
    EXPECT_FALSE(SingleInstanceLock::isHeld(name, dir.path()));
    // The roles change: the object refused before now gets the lock, and the former holder is
    // refused.
    ASSERT_EQ(second.tryLock(), SingleInstanceLock::Result::Acquired);
    EXPECT_TRUE(second.isLocked());
    EXPECT_EQ(first.tryLock(), SingleInstanceLock::Result::HeldElsewhere);
}

TEST(SingleInstanceLockTest, HeldLockOutlivesTheThreadThatTookIt)
{
    TempDir dir;
    const std::string name = uniqueName("lock");
    SingleInstanceLock lock(name, dir.path());
    // The thread has ended when join returns. Windows treats a mutex owned by an ended thread as
    // abandoned, so ownership must not hang on the thread that called tryLock().
    std::thread([&] { ASSERT_EQ(lock.tryLock(), SingleInstanceLock::Result::Acquired); }).join();
    // An ASSERT inside the lambda leaves only the lambda, so this one is needed to stop the test.
    ASSERT_TRUE(lock.isLocked());

    // Neither this process nor another may have it while the object holds it.
    EXPECT_TRUE(SingleInstanceLock::isHeld(name, dir.path()));
    const std::string report = dir.file("report");
    // Told not to hold the lock, the child reports its single attempt and ends.
    LockChild child(name, dir.path(), report, false);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(waitForReport(report), "HeldElsewhere");

    // And it is released from another thread than the one that took it.
    lock.unlock();
    EXPECT_FALSE(SingleInstanceLock::isHeld(name, dir.path()));
}

TEST(SingleInstanceLockTest, AnotherProcessHoldsItUntilItEnds)
{
    TempDir dir;
    const std::string name = uniqueName("lock");
    const std::string report = dir.file("report");
    {
        // This block limits the life of child and lock. The lock taken after the kill is released
        // at its end, so the attempt further down starts from a free one.
        LockChild child(name, dir.path(), report, true);
        ASSERT_TRUE(child.started());
        // The report must be there before this process tries. Otherwise it could get the lock
        // first, and the child would be the one refused.
        ASSERT_EQ(waitForReport(report), "Acquired");

        SingleInstanceLock lock(name, dir.path());
        EXPECT_EQ(lock.tryLock(), SingleInstanceLock::Result::HeldElsewhere);
        EXPECT_TRUE(SingleInstanceLock::isHeld(name, dir.path()));

        // A crashed instance must never block the next start.
        child.kill();
        // Needs no retry, because kill() returns only after waiting for the child to end.
        EXPECT_EQ(lock.tryLock(), SingleInstanceLock::Result::Acquired);
    }

    // The other way round: this process holds it, a new one is refused.
    SingleInstanceLock lock(name, dir.path());
    ASSERT_EQ(lock.tryLock(), SingleInstanceLock::Result::Acquired);
    // The first child's "Acquired" must go, or waitForReport would return it at once as the second
    // child's answer.
    std::filesystem::remove(native(report));
    LockChild second(name, dir.path(), report, false);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(waitForReport(report), "HeldElsewhere");
}

// --- the start-up entry ---

namespace {

/// A key of its own below the test key, removed with everything in it.
class TestKey
{
public:
    // Only chooses the name. The key itself appears with the first write below it.
    TestKey() : _name(uniqueName("WindowsSystemTest")) {}
    ~TestKey()
    {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, WindowsPath::widen("Software\\NobrelSync-Test\\" + _name).c_str());
        // Left when another test process still has its key there.
        ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\NobrelSync-Test");
    }
    const std::string& name() const { return _name; }

    /// The value as the system has it: its type and text.
    bool rawValue(const std::string& subkey, const std::string& value, DWORD& type, std::string& text) const
    {
        // The size passed on is one character less than the buffer, 2046 of 2048 bytes, and the
        // buffer starts as zeros. A terminator is therefore present whatever type of data arrives.
        // Data that does not fit makes the call fail, and false is returned.
        wchar_t data[1024] = {};
        DWORD bytes = sizeof(data) - sizeof(wchar_t);
        const std::wstring path = WindowsPath::widen("Software\\NobrelSync-Test\\" + subkey);
        // These flags accept any type and leave variables such as %x% unexpanded, so the caller
        // sees what is really stored.
        if (::RegGetValueW(HKEY_CURRENT_USER, path.c_str(), WindowsPath::widen(value).c_str(),
                           RRF_RT_ANY | RRF_NOEXPAND, &type, data, &bytes) != ERROR_SUCCESS)
            return false;
        text = WindowsPath::narrow(data);
        return true;
    }

private:
    std::string _name;
};

} // namespace

TEST(WindowsRegistryKeyTest, ValuesOfATestKey)
{
    TestKey testKey;
    // Written with a forward slash on purpose; the folder checked below has a backslash in its
    // place.
    RegistryKey key(testKey.name() + "/Run");
    ASSERT_TRUE(key.isUsable());
    EXPECT_EQ(key.folder(), "HKEY_CURRENT_USER\\Software\\NobrelSync-Test\\" + testKey.name() + "\\Run");
    EXPECT_EQ(key.entryPath("NobrelSync"), key.folder() + "\\NobrelSync");

    std::string value;
    // A missing value gives false and also puts the fallback text into the output.
    EXPECT_FALSE(key.readString("NobrelSync", value, RegistryKey::NOT_FOUND));
    EXPECT_EQ(value, RegistryKey::NOT_FOUND);
    // Switching off what is not there changes nothing.
    key.deleteValue("NobrelSync");

    // Any data counts as switched on, also empty data.
    const std::string cases[] = {"\"C:\\Program Files\\NobrelSync\\nobrelsync.exe\"", "",
                                 "\"D:\\ünï 名前\\%x%\\$y\\nobrelsync.exe\"", "__no_result_found"};
    // Each row overwrites the one before. The last row's text is the value that the refused write
    // below must leave in place.
    for (const std::string& data : cases)
    {
        ASSERT_TRUE(key.writeString("NobrelSync", data)) << data;
        EXPECT_TRUE(key.readString("NobrelSync", value, RegistryKey::NOT_FOUND));
        EXPECT_EQ(value, data);
        // What the system starts from: a plain string, never one it would expand.
        DWORD type = 0;
        std::string raw;
        // Read past RegistryKey, which could otherwise hide a wrong type by undoing its own
        // conversion.
        ASSERT_TRUE(testKey.rawValue(testKey.name() + "\\Run", "NobrelSync", type, raw));
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(raw, data);
    }
    // A line break has no place in a start command; the old value stays.
    EXPECT_FALSE(key.writeString("NobrelSync", "\"C:\\x.exe\"\r\nother"));
    EXPECT_TRUE(key.readString("NobrelSync", value, RegistryKey::NOT_FOUND));
    EXPECT_EQ(value, "__no_result_found");

    key.deleteValue("NobrelSync");
    EXPECT_FALSE(key.readString("NobrelSync", value, RegistryKey::NOT_FOUND));
    EXPECT_EQ(value, RegistryKey::NOT_FOUND);

    // A value of another type is no start command: read as not set.
    HKEY raw = nullptr;
    // deleteValue removed only the value, so the key is still there to be opened. KEY_SET_VALUE is
    // all the right the next call needs.
    ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER,
                              WindowsPath::widen("Software\\NobrelSync-Test\\" + testKey.name() + "\\Run").c_str(), 0,
                              KEY_SET_VALUE, &raw),
              ERROR_SUCCESS);
    const DWORD number = 1;
    ::RegSetValueExW(raw, L"NobrelSync", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number));
    ::RegCloseKey(raw);
    // The value exists now, yet the answer is the same as for a missing one.
    EXPECT_FALSE(key.readString("NobrelSync", value, RegistryKey::NOT_FOUND));
    EXPECT_EQ(value, RegistryKey::NOT_FOUND);
}

TEST(WindowsRegistryKeyTest, TheInstallersAnswerOnTheStartAtLogOnIsSeen)
{
    TestKey testKey;
    const std::wstring path = WindowsPath::widen("Software\\NobrelSync-Test\\" + testKey.name());
    EXPECT_FALSE(Nobrel::Sync::startAtLogOnChosenAtInstall(testKey.name())); // no key yet
    struct Case
    {
        const char* what;
        DWORD type;
        // Used only by the REG_DWORD rows. The REG_SZ row writes the text "1" instead.
        DWORD data;
        bool chosen;
    };
    const Case cases[] = {
        {"noted", REG_DWORD, 1, true},
        {"cleared", REG_DWORD, 0, false},
        {"of another type", REG_SZ, 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const wchar_t text[] = L"1";
        // The same value is overwritten in each pass, its type included, and the first pass also
        // brings the key into being. For the text row the size counts bytes with the terminator, 4
        // for "1". That row shows that a "1" stored as text does not count as chosen.
        const LONG rc = c.type == REG_DWORD
                            ? ::RegSetKeyValueW(HKEY_CURRENT_USER, path.c_str(), L"StartAtLogOnChosen", REG_DWORD,
                                                &c.data, sizeof c.data)
                            : ::RegSetKeyValueW(HKEY_CURRENT_USER, path.c_str(), L"StartAtLogOnChosen", REG_SZ, text,
                                                sizeof text);
        ASSERT_EQ(rc, ERROR_SUCCESS);
        EXPECT_EQ(Nobrel::Sync::startAtLogOnChosenAtInstall(testKey.name()), c.chosen);
    }
}

TEST(WindowsRegistryKeyTest, UnusableKeys)
{
    TestKey testKey;
    // The last entry has a part of 300 characters, while the registry allows 255 for the name of a
    // key.
    const std::string cases[] = {
        "",                                   // the test key itself
        "\\" + testKey.name(),                // a leading separator
        testKey.name() + "\\\\x",             // an empty name inside
        testKey.name() + "\\" + std::string(300, 'k'), // longer than a key name may be
    };
    for (const std::string& text : cases)
    {
        // Building such an object must not fail by itself. It answers reads as if nothing were set
        // and refuses writes.
        RegistryKey key(text);
        EXPECT_FALSE(key.isUsable()) << text;
        std::string value;
        EXPECT_FALSE(key.readString("NobrelSync", value, RegistryKey::NOT_FOUND));
        EXPECT_EQ(value, RegistryKey::NOT_FOUND);
        EXPECT_FALSE(key.writeString("NobrelSync", "x"));
        // A bad test key must not fall back to the user's real start-up key, where a test would
        // change what starts at log-on.
        EXPECT_EQ(key.folder().find("CurrentVersion\\Run"), std::string::npos);
    }
}

TEST(WindowsRegistryKeyTest, QuotedProgramPath)
{
    // Quotes are put around the path and nothing inside is changed: %, $ and backticks stay as
    // they are. A quote needs no escaping, as Windows file names cannot contain one.
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Program Files\\NobrelSync\\nobrelsync.exe", "\"C:\\Program Files\\NobrelSync\\nobrelsync.exe\""},
        {"C:\\100%\\$HOME\\`id`\\n.exe", "\"C:\\100%\\$HOME\\`id`\\n.exe\""},
        {"\\\\server\\share\\n.exe", "\"\\\\server\\share\\n.exe\""},
    };
    for (const auto& [path, quoted] : cases)
        EXPECT_EQ(RegistryKey::quoteProgramPath(path), quoted) << path;
}
