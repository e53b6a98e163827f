#pragma once

#include <optional>
#include <string>

namespace Nobrel::Test {

/// Sets (or with nullopt removes) an environment variable for the life of the
/// object, then restores what was there.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string _name;
    std::optional<std::string> _old;
};

} // namespace Nobrel::Test
