#pragma once

#include <string>
#include <vector>

namespace Nobrel::Cli {

/// "configure": checks server settings against the server exactly as the
/// settings dialog does, then stores them. The password comes from an
/// environment variable, or the standard input (prompted without echo on a
/// terminal), never from the argument list.
class ConfigureCommand
{
public:
    static int execute(const std::string& configDir, const std::vector<std::string>& args);
};

} // namespace Nobrel::Cli
