/*
 * Builds the new configuration text in memory and swaps it in as a whole. add runs check first, so
 * nothing is read or written for a refused name; then it reads the file, appends the section and
 * hands the text to replaceKeepingOwner. That helper prepares a temporary file and touches the
 * real path only with its final rename.
 */
#include "server/AccountAdder.h"

#include "server/PasswordHash.h"
#include "server/PathGuard.h"
#include "server/ServerConfig.h"
#include "support/Util.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Nobrel::Server {

namespace {

std::string systemError(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

bool writeAll(int fd, const std::string& content)
{
    std::size_t done = 0;
    while (done < content.size())
    {
        // write may take fewer bytes than asked: if the first call takes 4096 of 10000, the next
        // one asks for 5904 from offset 4096.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

/// Replaces path with content: a temporary file beside it with the old file's
/// owner, group and mode, synced, renamed over it, the folder synced.
bool replaceKeepingOwner(const std::string& path, const std::string& content, std::string& error)
{
    struct stat old{};
    if (::stat(path.c_str(), &old) != 0 || !S_ISREG(old.st_mode))
    {
        error = systemError("cannot examine", path);
        return false;
    }
    // Being in the same folder keeps the later rename within one file system. mkstemp fills in the
    // X's and creates the file for its owner alone.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
    {
        error = systemError("cannot write beside", path);
        return false;
    }
    // Owner and group first: only then may the mode open the file to the group.
    bool ok = (::fchown(fd, old.st_uid, old.st_gid) == 0 || (old.st_uid == ::geteuid() && old.st_gid == ::getegid())) &&
              ::fchmod(fd, old.st_mode & 07777) == 0;
    if (!ok)
        error = systemError("cannot give the new file the owner and mode of", path);
    else if (!writeAll(fd, content) || ::fsync(fd) != 0)
    {
        error = systemError("cannot write", temp);
        ok = false;
    }
    // The descriptor is closed whatever ok says, and an earlier error text is kept. Some file
    // systems report a failed write only at this point.
    if (::close(fd) != 0 && ok)
    {
        error = systemError("cannot write", temp);
        ok = false;
    }
    // The data is synced by now, so a crash after the rename does not leave the name on a file
    // without its content.
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0)
    {
        error = systemError("cannot replace", path);
        ok = false;
    }
    if (!ok)
    {
        ::unlink(temp.c_str());
        return false;
    }
    std::string name;
    std::string folder;
    Util::splitFolder(path, name, folder);
    // Syncing the folder makes the rename itself durable. The new file is already in place, so a
    // failure here is not reported.
    const int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0)
    {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

} // namespace

bool AccountAdder::isValidName(const std::string& name)
{
    if (!PathGuard::isSafeComponent(name) || name[0] == '.')
        return false;
    // The section header "[account NAME]" is trimmed and holds no comment or
    // second bracket when read back.
    if (name.front() == ' ' || name.back() == ' ' || name.front() == '\t' || name.back() == '\t')
        return false;
    return name.find_first_of("[]#;=") == std::string::npos;
}

bool AccountAdder::check(const ServerConfig& config, const std::string& file, const std::string& name,
                         std::string& error)
{
    if (file.empty())
    {
        error = "--add-account needs the --config file to add the account to";
        return false;
    }
    if (!isValidName(name))
    {
        error = "account name not allowed: " + name;
        return false;
    }
    for (const AccountConfig& account : config.accounts)
    {
        if (account.name == name)
        {
            error = "account configured already: " + name;
            return false;
        }
    }
    return true;
}

bool AccountAdder::add(const ServerConfig& config, const std::string& file, const std::string& name,
                       const std::string& password, std::string& error)
{
    if (!check(config, file, name, error))
        return false;
    if (password.empty())
    {
        error = "no password given for " + name;
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in)
    {
        error = "cannot read config file " + file;
        return false;
    }
    std::string content = text.str();
    // Without this, a last line "a = 1" lacking its newline would lose the blank line that sets
    // the new section apart.
    if (!content.empty() && content.back() != '\n')
        content += '\n';
    // The stored value is made from the SHA-1 result, not from the password, so a later comparison
    // has to start from that same digest.
    content += "\n[account " + name + "]\npassword_hash = " + PasswordHash::create(Util::getSHA1Hash(password)) + "\n";
    return replaceKeepingOwner(file, content, error);
}

} // namespace Nobrel::Server
