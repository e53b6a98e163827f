#include "ui/RegistryKey.h"

namespace Nobrel::Sync {

const char* const RegistryKey::VALUE_NAME = "NobrelSync";
const char* const RegistryKey::NOT_FOUND = "__no_result_found";

RegistryKey::RegistryKey() = default;
RegistryKey::RegistryKey(const std::string& folder) : _folder(folder) {}
RegistryKey::~RegistryKey() = default;
std::string RegistryKey::entryPath(const std::string& name) const { return _folder + "\\" + name; }
bool RegistryKey::readString(const std::string&, std::string& out, const std::string& def) const
{
    out = def;
    return false;
}
bool RegistryKey::writeString(const std::string&, const std::string&) { return false; }
void RegistryKey::deleteValue(const std::string&) {}
std::string RegistryKey::quoteProgramPath(const std::string& path) { return "\"" + path + "\""; }
void RegistryKey::open() {}
bool isRunAtStartup() { return false; }
void setRunAtStartup(bool) {}

} // namespace Nobrel::Sync
