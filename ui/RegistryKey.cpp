/*
 * Keeps the commands to run at log-on as desktop entries, one file per value in the autostart
 * folder. Both constructors end in open(), whose result in _usable makes later reads, writes and
 * deletions return early when it is false. A program path is escaped twice on its way into the
 * Exec line, first by quoteProgramPath, then by escapeEntryValue inside writeString; readString
 * undoes only the second step.
 */
#include "ui/RegistryKey.h"

#include "platform/Platform.h"

#include <Poco/Environment.h>
#include <Poco/Logger.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace Nobrel::Sync {

namespace {

std::string autostartFolder()
{
    std::string base = Poco::Environment::get("XDG_CONFIG_HOME", "");
    // A relative XDG_CONFIG_HOME counts as unset, as the XDG rules ask; it would otherwise depend
    // on the working directory.
    if (base.empty() || base.front() != '/')
        base = Platform::Platform::instance().homePath() + "/.config";
    return base + "/autostart";
}

/// The value of a desktop entry's string form: backslash escapes undone.
std::string unescapeEntryValue(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // A backslash ending the text has nothing to escape and is copied as it stands.
        if (text[i] == '\\' && i + 1 < text.size())
        {
            const char next = text[++i];
            switch (next)
            {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            default: out += next; break;
            }
        }
        else
            out += text[i];
    }
    return out;
}

// Line breaks need no case here, as writeString refuses them first. For a$b, quoteProgramPath
// gives "a\$b" and the file holds "a\\$b".
std::string escapeEntryValue(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

} // namespace

RegistryKey::RegistryKey() : _folder(autostartFolder())
{
    open();
}

RegistryKey::RegistryKey(const std::string& folder) : _folder(folder)
{
    open();
}

RegistryKey::~RegistryKey() = default;

void RegistryKey::open()
{
    std::error_code ec;
    std::filesystem::create_directories(_folder, ec);
    // The folder's presence decides, not the creation error: a plain file of that name leaves the
    // key unusable.
    _usable = std::filesystem::is_directory(_folder, ec);
    if (!_usable)
        Poco::Logger::get("root").warning("Unable to use the autostart folder " + _folder);
}

std::string RegistryKey::entryPath(const std::string& name) const
{
    return _folder + "/" + name + ".desktop";
}

bool RegistryKey::readString(const std::string& name, std::string& out, const std::string& def) const
{
    out = def;
    if (!_usable)
        return false;
    std::ifstream in(entryPath(name));
    if (!in)
        return false;
    // Stays empty when the file has no Exec line; the value then still counts as read, and out
    // loses def.
    std::string data;
    std::string line;
    bool inMainGroup = false;
    while (std::getline(in, line))
    {
        // Exec lines of other groups, such as desktop actions, are skipped; the last one in the
        // main group wins.
        if (!line.empty() && line.front() == '[')
            inMainGroup = line == "[Desktop Entry]";
        else if (inMainGroup && line.rfind("Exec=", 0) == 0)
            data = unescapeEntryValue(line.substr(5));
    }
    out = data;
    return true;
}

bool RegistryKey::writeString(const std::string& name, const std::string& data)
{
    if (!_usable)
        return false;
    if (data.find_first_of("\r\n") != std::string::npos)
    {
        Poco::Logger::get("root").warning("Autostart entry not written: the command holds a line break");
        return false;
    }
    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=NobrelSync\n"
          << "Comment=Two-way sync with your Nobrel server\n"
          << "Exec=" << escapeEntryValue(data) << "\n"
          << "Icon=nobrelsync\n"
          << "Terminal=false\n"
          << "X-GNOME-Autostart-enabled=true\n";
    return Platform::Platform::instance().replaceFile(entryPath(name), entry.str());
}

void RegistryKey::deleteValue(const std::string& name)
{
    if (!_usable)
        return;
    std::error_code ec;
    std::filesystem::remove(entryPath(name), ec);
}

std::string RegistryKey::quoteProgramPath(const std::string& path)
{
    // Inside quotes the Exec format reserves " ` $ and \ (escaped with \), and
    // a field code starts with %, written %%.
    std::string out = "\"";
    // For example, /opt/5%$x comes out as "/opt/5%%\$x".
    for (char c : path)
    {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        if (c == '%')
            out += '%';
        out += c;
    }
    out += '"';
    return out;
}

bool startAtLogOnChosenAtInstall(const std::string&)
{
    return false;
}

void setRunAtStartup(bool enable)
{
    // Even switching off creates a missing folder, since the constructor opens it.
    RegistryKey key;
    if (enable)
        key.writeString(RegistryKey::VALUE_NAME,
                        RegistryKey::quoteProgramPath(Platform::Platform::instance().executablePath()));
    else
        key.deleteValue(RegistryKey::VALUE_NAME);
}

} // namespace Nobrel::Sync
