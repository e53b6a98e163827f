#include "tests/support/ScopedEnv.h"

#include <cstdlib>

namespace Nobrel::Test {

// _putenv_s changes the C library's copy that getenv reads (and the process's);
// an empty value removes the variable.
ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : _name(name)
{
    if (const char* old = std::getenv(name))
        _old = old;
    ::_putenv_s(name, value ? value->c_str() : "");
}

ScopedEnv::~ScopedEnv()
{
    ::_putenv_s(_name.c_str(), _old ? _old->c_str() : "");
}

} // namespace Nobrel::Test
