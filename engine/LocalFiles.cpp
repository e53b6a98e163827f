#include "engine/LocalFiles.h"

#include "local/FSSyncRecord.h"
#include "local/FolderCacheActivity.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

namespace fs = std::filesystem;

namespace Nobrel::Sync {

std::int64_t LocalFiles::regularFileSize(const std::string& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec)))
        return -1;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? -1 : static_cast<std::int64_t>(size);
}

std::int64_t LocalFiles::recordMicros(std::int64_t recordTime)
{
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min() + FSSyncRecord::EPOCH_OFFSET;
    return toUnixMicros(recordTime < lowest ? lowest : recordTime);
}

bool LocalFiles::sameContent(const std::string& first, const std::string& second)
{
    const std::int64_t size = regularFileSize(first);
    if (size < 0 || size != regularFileSize(second))
        return false;
    std::ifstream a(first, std::ios::binary);
    std::ifstream b(second, std::ios::binary);
    if (!a || !b)
        return false;
    std::array<char, 65536> left{};
    std::array<char, 65536> right{};
    while (true)
    {
        a.read(left.data(), left.size());
        b.read(right.data(), right.size());
        const std::streamsize got = a.gcount();
        if (got != b.gcount() || !std::equal(left.begin(), left.begin() + got, right.begin()))
            return false;
        if (got == 0 || a.eof() || b.eof())
            return a.eof() == b.eof() && !a.bad() && !b.bad();
    }
}

bool LocalFiles::hasConflictCopyBeside(const std::string& path)
{
    const std::string needle = FolderCacheActivity::conflictMark(path);
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(path).parent_path(), ec), end; !ec && it != end; it.increment(ec))
    {
        if (it->path().filename().string().find(needle) != std::string::npos)
            return true;
    }
    return false;
}

std::string LocalFiles::parentOf(const std::string& backslashPath)
{
    const std::size_t slash = backslashPath.rfind('\\');
    return slash == std::string::npos ? std::string() : backslashPath.substr(0, slash);
}

} // namespace Nobrel::Sync
