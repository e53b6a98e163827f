// Status-set texts arrive from the server and from the database.
#include "support/DataSyncStatusSet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    Nobrel::DataSync::DataSyncStatusSet set;
    if (!Nobrel::DataSync::DataSyncStatusSet::parse(text, set))
        return 0;
    // A text that parses is canonical: it prints back byte for byte.
    if (set.toString() != text)
        std::abort();
    Nobrel::DataSync::DataSyncStatusSet merged;
    merged.merge(set);
    if (!(merged == set))
        std::abort();
    return 0;
}
