// Linked into the test programs that carry out deletions in process: their
// desktop trash (and all else under XDG_DATA_HOME) lies in a temporary folder
// of the process's own, never in the user's.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

struct PrivateDataHome
{
    PrivateDataHome()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/nobrel-data-home-XXXXXX";
        if (::mkdtemp(pattern.data()))
        {
            folder = pattern;
            ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
        }
    }
    ~PrivateDataHome()
    {
        std::error_code ec;
        if (!folder.empty())
            std::filesystem::remove_all(folder, ec);
    }
    std::string folder;
};

const PrivateDataHome privateDataHome;

} // namespace
