#include "engine/RemotePathGuard.h"

#include "engine/LocalFiles.h"
#include "local/FSSyncRecord.h"
#include "platform/FileSystem.h"

#include <vector>

namespace Nobrel::Sync {

namespace {

// The same limits the server applies to the paths clients send.
constexpr std::size_t kMaxComponent = 255;
constexpr std::size_t kMaxPath = 4096;

bool isControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

/// One component of a relative path: a plain name that no file system reads
/// as "here", "up", a root or a drive.
bool isSafeComponent(const std::string& name)
{
    if (name.empty() || name.size() > kMaxComponent || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
    {
        if (isControl(c) || c == '/' || c == '\\')
            return false;
    }
    // "C:" and "C:x" are relative to a drive on Windows, and either form would
    // leave the sync folder there.
    const unsigned char first = static_cast<unsigned char>(name[0]);
    const bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
    return !(name.size() >= 2 && letter && name[1] == ':');
}

/// Splits at sep; every component must be safe. Leading, doubled and trailing
/// separators give an empty component and fail.
bool splitSafe(const std::string& path, char sep, std::vector<std::string>* parts)
{
    if (path.empty() || path.size() > kMaxPath)
        return false;
    std::size_t start = 0;
    while (true)
    {
        const std::size_t end = path.find(sep, start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!isSafeComponent(part))
            return false;
        if (parts)
            parts->push_back(std::move(part));
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

} // namespace

bool RemotePathGuard::isSafeRelativePath(const std::string& backslashPath, bool allowEmpty)
{
    if (backslashPath.empty())
        return allowEmpty;
    return splitSafe(backslashPath, '\\', nullptr);
}

bool RemotePathGuard::isSafeName(const std::string& name)
{
    // The name is embedded in a longer file name, so "" or ".." are harmless;
    // what must not pass is anything that starts a new component or a stream.
    if (name.size() > kMaxComponent)
        return false;
    for (unsigned char c : name)
    {
        if (isControl(c) || c == '/' || c == '\\' || c == ':')
            return false;
    }
    return true;
}

bool RemotePathGuard::isSafeBasePath(const std::string& path)
{
    if (path.empty())
        return true;
    std::string uniform = path;
    for (char& c : uniform)
    {
        if (c == '/')
            c = '\\';
    }
    return splitSafe(uniform, '\\', nullptr);
}

bool RemotePathGuard::isSafeRecord(FSSyncRecord& record)
{
    const std::string& fullPath = record.getFullPath();
    const bool fetched = record.getType() != 0 && !record.isDeleted();
    return isSafeRelativePath(fullPath) && isSafeRelativePath(record.getParent(), true) &&
           record.getParent() == LocalFiles::parentOf(fullPath) && (!fetched || isSafeName(record.getFriendly()));
}

RemotePathGuard::LinkCheck RemotePathGuard::linksBelow(Platform::FileSystem& fs, const std::string& root,
                                                       const std::string& backslashPath)
{
    if (backslashPath.empty())
        return LinkCheck::NoLink;
    std::vector<std::string> parts;
    if (!splitSafe(backslashPath, '\\', &parts))
        return LinkCheck::Link;
    std::string current = root;
    for (const std::string& part : parts)
    {
        current = fs.join(current, part);
        Platform::EntryInfo info;
        if (!fs.entryInfo(current, info))
        {
            // Nothing below a missing component exists yet.
            return info.kind == Platform::EntryKind::Missing ? LinkCheck::NoLink : LinkCheck::CannotTell;
        }
        if (info.kind == Platform::EntryKind::Link)
            return LinkCheck::Link;
    }
    return LinkCheck::NoLink;
}

bool RemotePathGuard::noLinkBelow(Platform::FileSystem& fs, const std::string& root, const std::string& backslashPath)
{
    return linksBelow(fs, root, backslashPath) == LinkCheck::NoLink;
}

} // namespace Nobrel::Sync
