/*
 * Answers questions about files for the download and apply steps: how large one is, whether two
 * hold the same bytes, whether a conflict copy lies beside one. The looks at the disk go through
 * the given file system, and what cannot be read comes back as -1 or false. The two static helpers
 * work on values alone.
 */
#include "engine/LocalFiles.h"

#include "local/FSSyncRecord.h"
#include "local/FolderCacheActivity.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <array>
#include <istream>
#include <limits>
#include <memory>
#include <vector>

namespace Nobrel::Sync {

LocalFiles::LocalFiles(Platform::FileSystem& fileSystem)
    : _fileSystem(fileSystem)
{
}

std::int64_t LocalFiles::fileSize(const std::string& path) const
{
    Platform::EntryInfo info;
    if (!_fileSystem.entryInfo(path, info) || info.kind != Platform::EntryKind::File)
        return -1;
    return info.size;
}

bool LocalFiles::sameContent(const std::string& first, const std::string& second) const
{
    const std::int64_t size = fileSize(first);
    // Unequal sizes settle it without reading. The test for a negative size keeps two missing
    // files, both -1, from passing as equal.
    if (size < 0 || size != fileSize(second))
        return false;
    const std::unique_ptr<std::istream> a = _fileSystem.openRead(first);
    const std::unique_ptr<std::istream> b = _fileSystem.openRead(second);
    if (!a || !b)
        return false;
    std::array<char, 65536> left{};
    std::array<char, 65536> right{};
    while (true)
    {
        a->read(left.data(), left.size());
        b->read(right.data(), right.size());
        const std::streamsize got = a->gcount();
        if (got != b->gcount() || !std::equal(left.begin(), left.begin() + got, right.begin()))
            return false;
        // A 70000-byte file ends on a short second read of 4464 bytes. One of exactly 65536 needs
        // another read, which gets 0 bytes.
        if (got == 0 || a->eof() || b->eof())
            return a->eof() == b->eof() && !a->bad() && !b->bad();
    }
}

bool LocalFiles::conflictCopyBeside(const std::string& path) const
{
    const std::string needle = FolderCacheActivity::conflictMark(path);
    const std::size_t slash = path.rfind(_fileSystem.separator());
    // "/a.txt" is looked for in "/", a bare "a.txt" in ".".
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? path.substr(0, 1)
                                                          : path.substr(0, slash);
    std::vector<Platform::ListedEntry> entries;
    if (!_fileSystem.listFolder(folder, entries))
        return false;
    return std::any_of(entries.begin(), entries.end(), [&](const Platform::ListedEntry& entry) {
        return entry.name.find(needle) != std::string::npos;
    });
}

std::int64_t LocalFiles::recordMicros(std::int64_t recordTime)
{
    // Subtracting EPOCH_OFFSET from this floor gives exactly the smallest 64-bit value, so it
    // cannot wrap.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min() + FSSyncRecord::EPOCH_OFFSET;
    return toUnixMicros(recordTime < lowest ? lowest : recordTime);
}

std::string LocalFiles::parentOf(const std::string& backslashPath)
{
    const std::size_t slash = backslashPath.rfind('\\');
    return slash == std::string::npos ? std::string() : backslashPath.substr(0, slash);
}

} // namespace Nobrel::Sync
