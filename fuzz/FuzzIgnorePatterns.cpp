// The pattern file is the user's to write: any bytes, any size. The first line
// is taken as a path to ask about, the rest as the file.
#include "local/IgnoreRules.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string path = input.substr(0, newline);
    const std::string text = newline == std::string::npos ? std::string() : input.substr(newline + 1);
    const Nobrel::Sync::IgnoreRules rules = Nobrel::Sync::IgnoreRules::fromText(text);
    if (rules.patternTexts().size() > Nobrel::Sync::IgnoreRules::MAX_PATTERNS)
        std::abort();
    const bool asFile = rules.isExcluded(path, false);
    const bool asFolder = rules.isExcluded(path, true);
    // Folder-only patterns can only add exclusions... unless a folder-only "!"
    // takes one back, so only the absence of patterns is checked strictly.
    if (rules.empty() && (asFile || asFolder))
        std::abort();
    // Whatever lies inside an excluded folder is excluded.
    if (asFolder && !path.empty() && !rules.isExcluded(path + "/inner", false))
        std::abort();

    // Rules said to keep at least as much local must: otherwise a path would
    // come back without its records being matched afresh.
    Nobrel::Sync::IgnoreRules more = Nobrel::Sync::IgnoreRules::fromText(text + "\n" + path);
    if (more.addUncheckedFolder(path) && !more.isExcluded(path + "/inner", false))
        std::abort();
    if (more.excludesAtLeast(rules))
    {
        for (const std::string& probe : {path, path + "/inner"})
        {
            for (const bool folder : {false, true})
            {
                if (rules.isExcluded(probe, folder) && !more.isExcluded(probe, folder))
                    std::abort();
            }
        }
    }
    else if (!path.empty() && path.front() != '!')
    {
        // Only a "!" pattern added can make it say no.
        std::abort();
    }
    return 0;
}
