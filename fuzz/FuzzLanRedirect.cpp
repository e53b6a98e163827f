// The Location of the server's start page decides where the login goes; the
// check must survive any bytes and never accept another scheme.
#include "net/LanRedirect.h"

#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string location(reinterpret_cast<const char*>(data), size);
    for (const char* configured : {"https://relay.example:8443", "http://relay.example"})
    {
        if (!Nobrel::LanRedirect::refusal(configured, location).empty())
            continue;
        const std::string scheme = std::string(configured).substr(0, std::string(configured).find(':'));
        // Accepted: the same scheme, whatever case the input used.
        if (location.size() < scheme.size() + 1 || location[scheme.size()] != ':')
            std::abort();
        for (std::size_t i = 0; i < scheme.size(); ++i)
        {
            if (std::tolower(static_cast<unsigned char>(location[i])) != scheme[i])
                std::abort();
        }
    }
    return 0;
}
