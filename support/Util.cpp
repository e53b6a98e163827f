/*
 * Helpers for paths, file names, checksums, version comparison and display text. Folder lookups,
 * permissions and launching go through the one Platform instance, while the text work is done
 * here. getFileCRC checks the requested range against the file size, seeks to its start and hands
 * the open stream to getStreamCRC; getDataCRC computes the same digest over memory, and both spell
 * it with toHex. compareVersions splits both versions with versionComponents, then lets
 * compareNumeric or plain text order decide.
 */
#include "support/Util.h"

#include "platform/Platform.h"
#include "platform/PathText.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>
#include <Poco/SHA1Engine.h>
#include <Poco/UUIDGenerator.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

namespace Nobrel::Util {

namespace {

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

// Each byte gives two digits, high half first, so 0x0f keeps its leading zero as "0f".
std::string toHex(const unsigned char* bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i)
    {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0x0f];
    }
    return hex;
}

// Lets a unique_ptr release the context on each early return of getStreamCRC.
struct DigestContextDeleter
{
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A blank version has no components, while an empty piece around a dot is kept: " 1.2. " gives
// "1", "2" and "".
std::vector<std::string> versionComponents(const std::string& version)
{
    std::vector<std::string> components;
    const std::string text = trimmed(version);
    if (text.empty())
        return components;
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t dot = text.find('.', start);
        components.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return components;
}

/// The component's leading digits without leading zeros ("" is 0), so numbers
/// of any length compare by length and then by text.
std::string numericValue(const std::string& component)
{
    // For "007b" end stops at 3 and start at 2, which leaves "7".
    std::size_t end = 0;
    while (end < component.size() && component[end] >= '0' && component[end] <= '9')
        ++end;
    std::size_t start = 0;
    while (start < end && component[start] == '0')
        ++start;
    return component.substr(start, end - start);
}

// With leading zeros gone, the longer digit string is the larger number: "10" beats "9" by length
// alone. At equal length text order is numeric order, so nothing is converted to an integer and
// nothing can overflow.
int compareNumeric(const std::string& a, const std::string& b)
{
    const std::string x = numericValue(a);
    const std::string y = numericValue(b);
    if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
    return x.compare(y);
}

} // namespace

void addEndingSeparator(const std::string& path, std::string& result)
{
    const char separator = Platform::Platform::instance().pathSeparator();
    // The result is built in a copy, so path and result may be the same string. An empty path
    // becomes just the separator.
    std::string out = path;
    if (out.empty() || out.back() != separator)
        out += separator;
    result = std::move(out);
}

void splitFolder(const std::string& path, std::string& last, std::string& parent)
{
    std::size_t end = path.size();
    while (end > 0 && isSeparator(path[end - 1]))
        --end;
    std::string lastOut;
    std::string parentOut;
    if (end == 0)
    {
        // Empty, or nothing but the root.
        parentOut = path.substr(0, 1);
    }
    else
    {
        const std::size_t pos = path.find_last_of("/\\", end - 1);
        if (pos == std::string::npos)
        {
            lastOut = path.substr(0, end);
        }
        else
        {
            lastOut = path.substr(pos + 1, end - pos - 1);
            // For "a//b/" end is 4 and pos is 2, so last is "b"; stepping back over the doubled
            // separator then gives the parent "a" instead of "a/".
            std::size_t parentEnd = pos;
            while (parentEnd > 0 && isSeparator(path[parentEnd - 1]))
                --parentEnd;
            // The parent of "/a" is the root "/", not the empty (relative) path.
            parentOut = parentEnd == 0 ? path.substr(0, 1) : path.substr(0, parentEnd);
        }
    }
    // Stored only now, when path is no longer needed, because last or parent may be the very
    // string path refers to.
    last = std::move(lastOut);
    parent = std::move(parentOut);
}

std::string setWorkingDirectoryToExePath()
{
    Platform::Platform& platform = Platform::Platform::instance();
    std::string name;
    std::string folder;
    splitFolder(platform.executablePath(), name, folder);
    // Empty when it could not be done: the caller must not believe that relative
    // names now point into the program folder.
    if (folder.empty() || !platform.setWorkingDirectory(folder))
        return {};
    return folder;
}

std::string getUserHomePath()
{
    return Platform::Platform::instance().homePath();
}

std::string getDesktopPath()
{
    return Platform::Platform::instance().desktopPath();
}

std::string convertPathToWindows(const std::string& path)
{
    std::string result = path;
    std::replace(result.begin(), result.end(), '/', '\\');
    return result;
}

bool setCustomPermissions(const std::string& path, bool recursive)
{
    namespace fs = std::filesystem;
    Platform::Platform& platform = Platform::Platform::instance();
    bool ok = platform.setCustomPermissions(path);
    std::error_code ec;
    // symlink_status looks at a link and not at its target, so a path that is a link to a folder
    // is not walked. A status that cannot be read counts as no folder.
    if (!recursive || !fs::is_directory(fs::symlink_status(Platform::pathOf(path), ec)))
        return ok;

    // Each folder is fixed before the iterator enters it; links are neither
    // followed nor changed.
    fs::recursive_directory_iterator it(Platform::pathOf(path), fs::directory_options::none, ec);
    if (ec)
        return false;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec))
    {
        if (ec)
            return false;
        std::error_code linkError;
        if (it->is_symlink(linkError))
            continue;
        // The call stands before "&& ok" so that later entries are still handled after one has
        // failed.
        ok = platform.setCustomPermissions(Platform::textOf(it->path())) && ok;
    }
    // An increment that fails turns the iterator into the end one and so leaves the loop, which is
    // why ec is tested again here.
    return ok && !ec;
}

bool isAllowedFile(const std::string& name)
{
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    for (const char ch : name)
    {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f)
            return false;
        // strchr would also match the terminating zero of the list, but a zero byte has already
        // been refused as a control character.
        if (std::strchr("<>:\"|?*/\\", ch) != nullptr)
            return false;
    }
    if (name.back() == '.' || name.back() == ' ')
        return false;

    // Windows reserves the device names before any extension ("nul.tar.gz") and
    // ignores blanks in front of the extension ("CON .txt").
    std::string base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    if (base.size() != 3 && base.size() != 4)
        return true;
    std::transform(base.begin(), base.end(), base.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL")
        return false;
    // "com1.txt" is refused as COM1, while COM0 fails the digit range and COM10 was already
    // accepted above for its length of five.
    if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1'
        && base[3] <= '9')
        return false;
    return true;
}

Poco::UUID createUUIDFromString(const std::string& text)
{
    // The namespace of every name-based id of this system. Every client and the
    // server derive record ids in it, so it must never change: a new value would
    // give every file on every client a new identity.
    static const Poco::UUID kNamespace("8d354dcc-97d5-415f-b993-e1088c02850d");
    // The text is hashed byte for byte, so callers must agree on its exact spelling: another
    // letter case gives another id.
    Poco::SHA1Engine sha1;
    return Poco::UUIDGenerator::defaultGenerator().createFromName(kNamespace, text, sha1,
                                                                  Poco::UUID::UUID_NAME_BASED_SHA1);
}

std::string getSHA1Hash(const std::string& text)
{
    Poco::SHA1Engine sha1;
    sha1.update(text);
    return Poco::DigestEngine::digestToHex(sha1.digest());
}

bool getFileCRC(const std::string& path, std::string& checksum, std::int64_t start, std::int64_t length,
                const std::atomic<bool>* cancel)
{
    namespace fs = std::filesystem;
    // Comparing with the maximum minus start keeps the sum start + length, used below, from
    // overflowing.
    if (start < 0 || length < 0 || length > std::numeric_limits<std::int64_t>::max() - start)
        return false;
    std::error_code ec;
    const fs::path file = Platform::pathOf(path);
    if (!fs::is_regular_file(file, ec))
        return false;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec || size < static_cast<std::uintmax_t>(start + length))
        return false;

    std::ifstream in(file, std::ios::binary);
    if (!in || !in.seekg(start))
        return false;
    return getStreamCRC(in, checksum, length, cancel);
}

// The stream is hashed in blocks, so memory use does not grow with length. checksum is written
// only after the digest is complete and keeps its old value on failure. A length of 0 reads
// nothing and gives the digest of no bytes.
bool getStreamCRC(std::istream& in, std::string& checksum, std::int64_t length, const std::atomic<bool>* cancel)
{
    if (length < 0)
        return false;
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return false;
    constexpr std::int64_t kBlockSize = 64 * 1024;
    std::vector<char> block(kBlockSize);
    std::int64_t left = length;
    while (left > 0)
    {
        // Asked before each block, so a cancellation waits for one block at most; a null pointer
        // means the call cannot be cancelled.
        if (cancel && cancel->load())
            return false;
        // 150000 bytes are read as 65536, 65536 and 18928.
        const std::int64_t wanted = std::min(left, kBlockSize);
        in.read(block.data(), wanted);
        // A file cut short while it is read fails here.
        if (in.gcount() != wanted)
            return false;
        if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(wanted)) != 1)
            return false;
        left -= wanted;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &digestSize) != 1)
        return false;
    checksum = toHex(digest, digestSize);
    return true;
}

std::string getDataCRC(const void* bytes, std::size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    // Gives the digest call a valid address when size is 0, so bytes may be null for an empty
    // range.
    static const char nothing = 0;
    if (EVP_Digest(size > 0 ? bytes : &nothing, size, digest, &digestSize, EVP_sha256(), nullptr) != 1)
        return {};
    return toHex(digest, digestSize);
}

std::string printable(const std::string& text)
{
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so bytes from 0x80 up pass unchanged and UTF-8 stays readable, while a line feed
    // becomes \x0A.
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

std::string readableFileSize(std::int64_t bytes, int precision)
{
    // Under 1 KB the count is exact; "1 byte" is the one singular.
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");

    static const char* const units[] = {"KB", "MB", "GB", "TB"};
    constexpr int kLastUnit = 3;
    // Nine decimals at most keep the text well inside the buffer below: the largest count is about
    // 8388608 TB, seven digits before the point.
    precision = std::clamp(precision, 0, 9);
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (unit < kLastUnit && value >= 1024.0)
    {
        value /= 1024.0;
        ++unit;
    }
    // 1048575 bytes would print as "1024.00 KB": say "1.00 MB" instead.
    const double scale = std::pow(10.0, precision);
    if (unit < kLastUnit && std::round(value * scale) / scale >= 1024.0)
    {
        value /= 1024.0;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f %s", precision, value, units[unit]);
    return text;
}

std::string localTimeStrFromUTCTime(const Poco::DateTime& utc)
{
    return Poco::DateTimeFormatter::format(Poco::LocalDateTime(utc), "%Y-%m-%d %H:%M:%S");
}

// The first component that differs decides, and equal versions give false. From "1.9" to "1.10" is
// newer by number, since "10" is longer than "9", but not by text, where "9" sorts after "1".
bool compareVersions(const std::string& installed, const std::string& offered, bool numeric)
{
    const std::vector<std::string> a = versionComponents(installed);
    const std::vector<std::string> b = versionComponents(offered);
    const std::size_t count = std::max(a.size(), b.size());
    // Used for components the shorter version lacks. By number "1.2" and "1.2.0" are therefore
    // equal; by text the empty string sorts before "0", so "1.2.0" is newer.
    static const std::string missing;
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::string& x = i < a.size() ? a[i] : missing;
        const std::string& y = i < b.size() ? b[i] : missing;
        const int order = numeric ? compareNumeric(x, y) : x.compare(y);
        if (order != 0)
            return order < 0;
    }
    return false;
}

bool launchDefaultBrowser(const std::string& urlOrPath)
{
    return Platform::Platform::instance().launch(urlOrPath);
}

} // namespace Nobrel::Util
