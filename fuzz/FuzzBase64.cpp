// Base64 texts arrive in settings files and protected secrets.
#include "support/Base64.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string bytes;
    if (!Nobrel::Data::Base64::decode(text, bytes))
    {
        if (!bytes.empty())
            std::abort();
        return 0;
    }
    // Strict means canonical: what decodes encodes back to the same text.
    if (Nobrel::Data::Base64::encode(bytes) != text)
        std::abort();
    // And any bytes make a text that decodes back to them.
    std::string again;
    if (!Nobrel::Data::Base64::decode(Nobrel::Data::Base64::encode(text), again) || again != text)
        std::abort();
    return 0;
}
