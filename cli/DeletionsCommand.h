#pragma once

#include <string>
#include <vector>

namespace Nobrel::Cli {

/// "deletions": lists the deletions held back for the user; "--confirm" lets
/// them go on, "--restore" keeps the files everywhere. Only marks the answer in
/// the database: the worker (running now, or at the next "run") carries it out.
class DeletionsCommand
{
public:
    static int execute(const std::string& configDir, const std::vector<std::string>& args);
};

} // namespace Nobrel::Cli
