#pragma once

#include <string>
#include <vector>

namespace Nobrel::Cli {

/// "folders": lists the folders that can be chosen, checked ones synced to this
/// computer, or unchecks ("--uncheck FOLDER") and checks ("--check FOLDER")
/// them. The choice lives in the database; a running client takes it up at
/// its next pass.
class FoldersCommand
{
public:
    static int execute(const std::string& configDir, const std::vector<std::string>& args);
};

} // namespace Nobrel::Cli
