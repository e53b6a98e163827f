#include "platform/LinuxPlatform.h"

#include "platform/LinuxFileUtil.h"

#include "platform/LinuxDirectoryWatcher.h"
#include "support/Base64.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Nobrel::Platform {

using LinuxFileUtil::makeFolders;
using LinuxFileUtil::writeAll;

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
const std::string kProtectedPrefix = "enc1:";

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string lastComponent(const std::string& path)
{
    const std::string trimmed = withoutTrailingSlashes(path);
    const std::size_t pos = trimmed.rfind('/');
    return pos == std::string::npos ? trimmed : trimmed.substr(pos + 1);
}

/// Adds permission bits; follows a symbolic link like chmod does.
bool addModeBits(const std::string& path, mode_t bits)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    const mode_t mode = st.st_mode & 07777;
    if ((mode & bits) == bits)
        return true;
    return ::chmod(path.c_str(), mode | bits) == 0;
}

bool readAll(int fd, unsigned char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

struct CipherContextDeleter
{
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

/// Wipes the key from memory when the request ends.
struct KeyGuard
{
    std::vector<unsigned char>& key;
    ~KeyGuard()
    {
        if (!key.empty())
            OPENSSL_cleanse(key.data(), key.size());
    }
};

enum class KeyFileState
{
    Ok,
    Missing,
    Refused
};

KeyFileState readKeyFileState(const std::string& path, std::vector<unsigned char>& key)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? KeyFileState::Missing : KeyFileState::Refused;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
              && (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(kKeySize);
    if (ok)
    {
        key.assign(kKeySize, 0);
        ok = readAll(fd, key.data(), kKeySize);
        if (!ok)
            OPENSSL_cleanse(key.data(), key.size());
    }
    ::close(fd);
    if (!ok)
        key.clear();
    return ok ? KeyFileState::Ok : KeyFileState::Refused;
}

} // namespace

LinuxPlatform::LinuxPlatform() = default;

LinuxPlatform::~LinuxPlatform() = default;

char LinuxPlatform::pathSeparator() const
{
    return '/';
}

std::string LinuxPlatform::executablePath()
{
    std::vector<char> buffer(512);
    while (buffer.size() <= 65536)
    {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return {};
        if (static_cast<std::size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
    return {};
}

bool LinuxPlatform::setWorkingDirectory(const std::string& dir)
{
    return !dir.empty() && ::chdir(dir.c_str()) == 0;
}

std::string LinuxPlatform::homePath()
{
    const std::string home = environment("HOME");
    if (!home.empty())
        return home;

    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE
           && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found && found->pw_dir)
        return found->pw_dir;
    return {};
}

std::string LinuxPlatform::xdgBase(const char* variable, const std::string& fallback)
{
    const std::string value = environment(variable);
    if (!value.empty() && value.front() == '/')
        return withoutTrailingSlashes(value);
    return homePath() + fallback;
}

namespace {

/// One value of user-dirs.dirs: "$HOME/yyy" (shell-escaped) or "/yyy". False for
/// anything else, which the file format does not allow.
bool parseUserDirValue(std::string raw, const std::string& home, std::string& path)
{
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r'))
        raw.pop_back();

    std::string value;
    if (!raw.empty() && raw.front() == '"')
    {
        std::size_t i = 1;
        bool closed = false;
        for (; i < raw.size(); ++i)
        {
            if (raw[i] == '\\' && i + 1 < raw.size())
                value += raw[++i];
            else if (raw[i] == '"')
            {
                closed = true;
                break;
            }
            else
                value += raw[i];
        }
        if (!closed || i + 1 != raw.size())
            return false;
    }
    else
        value = raw;

    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/'))
        value = home + value.substr(5);
    else if (value.compare(0, 7, "${HOME}") == 0 && (value.size() == 7 || value[7] == '/'))
        value = home + value.substr(7);
    else if (value.empty() || value.front() != '/')
        return false;

    path = withoutTrailingSlashes(value);
    return true;
}

} // namespace

std::string LinuxPlatform::desktopPath()
{
    const std::string home = homePath();
    std::ifstream in(xdgBase("XDG_CONFIG_HOME", "/.config") + "/user-dirs.dirs");
    const std::string key = "XDG_DESKTOP_DIR=";
    std::string desktop;
    std::string line;
    while (std::getline(in, line))
    {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#' || line.compare(start, key.size(), key) != 0)
            continue;
        // Like the shell that normally reads it, the last assignment wins.
        std::string value;
        if (parseUserDirValue(line.substr(start + key.size()), home, value))
            desktop = value;
    }
    return desktop.empty() ? home + "/Desktop" : desktop;
}

std::string LinuxPlatform::appDataPath()
{
    const std::string appData = environment("APPDATA");
    if (!appData.empty())
        return appData;
    return xdgBase("XDG_DATA_HOME", "/.local/share");
}

std::string LinuxPlatform::userConfigPath()
{
    return xdgBase("XDG_CONFIG_HOME", "/.config") + "/nobrelsync";
}

std::string LinuxPlatform::nodeName()
{
    struct utsname names;
    if (::uname(&names) != 0)
        return {};
    return names.nodename;
}

bool LinuxPlatform::getModifiedTime(const std::string& path, std::int64_t& micros)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    micros = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
    return true;
}

bool LinuxPlatform::setModifiedTime(const std::string& path, std::int64_t micros)
{
    std::int64_t seconds = micros / 1000000;
    std::int64_t rest = micros % 1000000;
    if (rest < 0)
    {
        rest += 1000000;
        --seconds;
    }
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = static_cast<long>(rest * 1000);
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool LinuxPlatform::isExecutable(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

bool LinuxPlatform::setExecutable(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    mode_t bits = S_IXUSR;
    if (st.st_mode & S_IRGRP)
        bits |= S_IXGRP;
    if (st.st_mode & S_IROTH)
        bits |= S_IXOTH;
    return addModeBits(path, bits);
}

bool LinuxPlatform::isHidden(const std::string& path)
{
    const std::string name = lastComponent(path);
    return name.size() > 1 && name[0] == '.' && name != "..";
}

bool LinuxPlatform::isReadOnly(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR);
}

bool LinuxPlatform::clearReadOnly(const std::string& path)
{
    return addModeBits(path, S_IWUSR);
}

bool LinuxPlatform::setCustomPermissions(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    mode_t bits = 0;
    if (S_ISDIR(st.st_mode))
        bits = S_IRWXU;
    else if (S_ISREG(st.st_mode))
        bits = S_IRUSR | S_IWUSR;
    else
        return false;
    const mode_t mode = st.st_mode & 07777;
    if ((mode & bits) == bits)
        return true;
    return ::chmod(path.c_str(), mode | bits) == 0;
}

bool LinuxPlatform::launch(const std::string& urlOrPath)
{
    // A leading '-' would reach xdg-open as an option; an embedded NUL would cut
    // the argument short. Neither is a URL or an absolute path.
    if (urlOrPath.empty() || urlOrPath.front() == '-' || urlOrPath.find('\0') != std::string::npos)
        return false;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    if (posix_spawnattr_init(&attributes) != 0)
    {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    // The child gets no terminal input and a clean signal state, whatever thread
    // (with whatever blocked or ignored signals) asked for it.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    sigset_t empty;
    sigset_t defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = "xdg-open";
    std::string argument = urlOrPath;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;

    // Reap the child without making the caller (often the GUI thread) wait for it.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
    }).detach();
    return true;
}

bool LinuxPlatform::setCurrentThreadLowestPriority()
{
    struct sched_param param;
    std::memset(&param, 0, sizeof(param));
    if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param) == 0)
        return true;
    // On Linux a nice value belongs to the thread, addressed by its id.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) == 0;
}

void LinuxPlatform::settleLocalTimeZone()
{
    // glibc checks the default zone file on each conversion while TZ is unset;
    // naming that same file reads it once.
    if (::getenv("TZ") == nullptr)
        ::setenv("TZ", ":/etc/localtime", 0);
    ::tzset();
}

bool LinuxPlatform::readKeyFile(const std::string& path, std::vector<unsigned char>& key)
{
    return readKeyFileState(path, key) == KeyFileState::Ok;
}

bool LinuxPlatform::createKeyFile(const std::string& folder, const std::string& path)
{
    if (!makeFolders(folder, 0700))
        return false;

    // The key is written and synced under a private name first and then linked
    // into place: link() fails when another process got there first, and nobody
    // can ever read a half-written key.
    std::string temporary = folder + "/key.XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char key[kKeySize];
    bool ok = ::fchmod(fd, 0600) == 0 && RAND_bytes(key, sizeof(key)) == 1 && writeAll(fd, key, sizeof(key))
              && ::fsync(fd) == 0;
    OPENSSL_cleanse(key, sizeof(key));
    ok = ::close(fd) == 0 && ok;
    if (ok)
    {
        ok = ::link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST;
    }
    ::unlink(temporary.c_str());
    if (!ok)
        return false;

    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0)
    {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

bool LinuxPlatform::loadKey(bool create, std::vector<unsigned char>& key)
{
    const std::string folder = userConfigPath();
    const std::string path = folder + "/key";
    std::lock_guard<std::mutex> lock(_keyMutex);
    const KeyFileState state = readKeyFileState(path, key);
    if (state == KeyFileState::Ok)
        return true;
    if (state == KeyFileState::Refused || !create)
        return false;
    // Whoever won the race, the key in place is the one to use.
    return createKeyFile(folder, path) && readKeyFile(path, key);
}

namespace {

EntryKind kindOfMode(mode_t mode)
{
    if (S_ISLNK(mode))
        return EntryKind::Link;
    if (S_ISDIR(mode))
        return EntryKind::Folder;
    if (S_ISREG(mode))
        return EntryKind::File;
    return EntryKind::Other;
}

EntryKind kindOfDirentType(unsigned char type)
{
    switch (type)
    {
    case DT_DIR:
        return EntryKind::Folder;
    case DT_REG:
        return EntryKind::File;
    case DT_LNK:
        return EntryKind::Link;
    case DT_UNKNOWN:
        return EntryKind::Unknown;
    default:
        return EntryKind::Other;
    }
}

} // namespace

bool LinuxPlatform::entryInfo(const std::string& path, EntryInfo& info)
{
    info = EntryInfo();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    info.kind = kindOfMode(st.st_mode);
    info.size = info.kind == EntryKind::File ? static_cast<std::int64_t>(st.st_size) : 0;
    info.modifiedMicros = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
    info.readOnly = !(st.st_mode & S_IWUSR);
    return true;
}

bool LinuxPlatform::listFolder(const std::string& path, std::vector<ListedEntry>& entries)
{
    entries.clear();
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return false;
    bool complete = true;
    for (;;)
    {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (entry == nullptr)
        {
            complete = errno == 0;
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        entries.push_back(ListedEntry{name, kindOfDirentType(entry->d_type)});
    }
    ::closedir(dir);
    if (!complete)
        entries.clear();
    return complete;
}

bool LinuxPlatform::isWriteLocked(const std::string& path)
{
    // Read-only on purpose: an open for writing would wake every watcher of the folder.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct flock query = {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = 0;
    query.l_len = 0;
    // Open-file-description locks report conflicts with POSIX record locks too.
    bool locked = ::fcntl(fd, F_OFD_GETLK, &query) == 0 && query.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

std::unique_ptr<DirectoryWatcher> LinuxPlatform::createDirectoryWatcher()
{
    return std::make_unique<LinuxDirectoryWatcher>();
}

bool LinuxPlatform::replaceFile(const std::string& path, const std::string& content)
{
    // Same folder as the target: a rename is atomic only within one file system.
    std::string temporary = path + ".tmp-XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    // mkstemp makes the file owner-only; a replaced file keeps the mode it had.
    struct stat existing;
    bool ok = ::stat(path.c_str(), &existing) != 0 || ::fchmod(fd, existing.st_mode & 07777) == 0;
    ok = ok && writeAll(fd, reinterpret_cast<const unsigned char*>(content.data()), content.size()) &&
         ::fsync(fd) == 0;
    if (::close(fd) != 0)
        ok = false;
    if (ok && std::rename(temporary.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok)
    {
        ::unlink(temporary.c_str());
        return false;
    }
    // Make the rename itself durable. The new file is already in place, so a
    // folder that cannot be synced does not make the write a failure.
    std::string::size_type slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (folderFd >= 0)
    {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return true;
}

bool LinuxPlatform::protectData(const std::string& plain, std::string& protectedText)
{
    if (plain.size() > static_cast<std::size_t>(INT_MAX) - kNonceSize - kTagSize)
        return false;
    std::vector<unsigned char> key;
    KeyGuard keyGuard{key};
    if (!loadKey(true, key))
        return false;

    std::vector<unsigned char> blob(kNonceSize + plain.size() + kTagSize);
    unsigned char* nonce = blob.data();
    unsigned char* cipherText = nonce + kNonceSize;
    unsigned char* tag = cipherText + plain.size();
    if (RAND_bytes(nonce, kNonceSize) != 1)
        return false;

    CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1)
        return false;
    if (!plain.empty()
        && EVP_EncryptUpdate(ctx.get(), cipherText, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                             static_cast<int>(plain.size()))
               != 1)
        return false;
    if (EVP_EncryptFinal_ex(ctx.get(), cipherText + length, &finalLength) != 1
        || static_cast<std::size_t>(length + finalLength) != plain.size()
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1)
        return false;

    protectedText = kProtectedPrefix + Data::Base64::encode(blob.data(), blob.size());
    return true;
}

bool LinuxPlatform::unprotectData(const std::string& protectedText, std::string& plain)
{
    plain.clear();
    if (protectedText.compare(0, kProtectedPrefix.size(), kProtectedPrefix) != 0)
        return false;
    std::string decoded;
    if (!Data::Base64::decode(protectedText.substr(kProtectedPrefix.size()), decoded))
        return false;
    std::vector<unsigned char> blob(decoded.begin(), decoded.end());
    if (blob.size() < kNonceSize + kTagSize
        || blob.size() > static_cast<std::size_t>(INT_MAX))
        return false;

    std::vector<unsigned char> key;
    KeyGuard keyGuard{key};
    if (!loadKey(false, key))
        return false;

    const std::size_t textSize = blob.size() - kNonceSize - kTagSize;
    unsigned char* nonce = blob.data();
    unsigned char* cipherText = nonce + kNonceSize;
    unsigned char* tag = cipherText + textSize;
    std::vector<unsigned char> output(textSize + 1);
    KeyGuard outputGuard{output};

    CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1)
        return false;
    if (textSize > 0
        && EVP_DecryptUpdate(ctx.get(), output.data(), &length, cipherText, static_cast<int>(textSize)) != 1)
        return false;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1
        || EVP_DecryptFinal_ex(ctx.get(), output.data() + length, &finalLength) != 1)
        return false;

    plain.assign(reinterpret_cast<const char*>(output.data()), static_cast<std::size_t>(length + finalLength));
    return true;
}

} // namespace Nobrel::Platform

namespace Nobrel::Platform {

std::string LinuxPlatform::runtimePath()
{
    const std::string value = environment("XDG_RUNTIME_DIR");
    if (value.empty() || value.front() != '/')
        return {};
    return withoutTrailingSlashes(value);
}

bool LinuxPlatform::createFolderLink(const std::string& target, const std::string& linkPath)
{
    return ::symlink(target.c_str(), linkPath.c_str()) == 0;
}

} // namespace Nobrel::Platform
