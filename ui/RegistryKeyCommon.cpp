#include "ui/RegistryKey.h"

// What both systems' RegistryKey share: the value's name and the reading of
// the start at log-on.
namespace Nobrel::Sync {

const char* const RegistryKey::VALUE_NAME = "NobrelSync";
const char* const RegistryKey::NOT_FOUND = "__no_result_found";

bool isRunAtStartup()
{
    RegistryKey key;
    std::string value;
    key.readString(RegistryKey::VALUE_NAME, value, RegistryKey::NOT_FOUND);
    return value != RegistryKey::NOT_FOUND;
}

} // namespace Nobrel::Sync
