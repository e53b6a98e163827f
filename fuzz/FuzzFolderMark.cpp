// The sync folder's mark is a file in the user's folder: its bytes may be anything.
#include "local/SyncFolderMark.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string id = Nobrel::Sync::SyncFolderMark::idFromText(text);
    if (id.size() > 96 || (!id.empty() && text.find("id=" + id) == std::string::npos))
        std::abort();
    for (char c : id)
    {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            std::abort();
    }
    return 0;
}
