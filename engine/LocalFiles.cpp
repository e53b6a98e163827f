#include "engine/LocalFiles.h"

#include "local/FSSyncRecord.h"

#include <filesystem>
#include <limits>
#include <system_error>

namespace fs = std::filesystem;

namespace Nobrel::Sync {

std::string LocalFiles::printable(const std::string& text)
{
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text)
    {
        if (c < 0x20 || c == 0x7F)
        {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
        else
        {
            out += static_cast<char>(c);
        }
    }
    return out;
}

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

std::string LocalFiles::parentOf(const std::string& backslashPath)
{
    const std::size_t slash = backslashPath.rfind('\\');
    return slash == std::string::npos ? std::string() : backslashPath.substr(0, slash);
}

} // namespace Nobrel::Sync
