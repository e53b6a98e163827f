/*
 * Remembers a variable's earlier value, changes it, and puts it back on destruction.
 */
#include "tests/support/ScopedEnv.h"

#include <cstdlib>

namespace Nobrel::Test {

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : _name(name)
{
    // Copied before the change; _old stays empty for a variable that was unset.
    if (const char* old = std::getenv(name))
        _old = old;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (_old)
        ::setenv(_name.c_str(), _old->c_str(), 1);
    else
        ::unsetenv(_name.c_str());
}

} // namespace Nobrel::Test
