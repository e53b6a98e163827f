#include "server/PathGuard.h"

namespace Nobrel::Server {

bool PathGuard::isSafeComponent(const std::string& name)
{
    if (name.empty() || name.size() > MAX_COMPONENT || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
    {
        // Both separators are refused: a Windows client of the same account
        // would read a backslash as one.
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\')
            return false;
    }
    // "C:" and anything starting like a drive ("C:x") would turn absolute on Windows clients.
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return false;
    return true;
}

bool PathGuard::split(const std::string& path, std::vector<std::string>& components)
{
    if (path.empty() || path.size() > MAX_PATH)
        return false;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true)
    {
        std::size_t end = path.find('/', start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty first component is an absolute path; an empty later one a
        // doubled or trailing separator.
        if (!isSafeComponent(part))
            return false;
        parts.push_back(std::move(part));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    components.swap(parts);
    return true;
}

std::string PathGuard::join(const std::vector<std::string>& components, std::size_t from)
{
    std::string out;
    for (std::size_t i = from; i < components.size(); ++i)
    {
        if (!out.empty())
            out += '/';
        out += components[i];
    }
    return out;
}

std::string PathGuard::encodeClientId(const std::string& clientId)
{
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < clientId.size(); ++i)
    {
        unsigned char c = static_cast<unsigned char>(clientId[i]);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || (c == '.' && i > 0);
        if (keep)
            out += static_cast<char>(c);
        else
        {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

} // namespace Nobrel::Server
