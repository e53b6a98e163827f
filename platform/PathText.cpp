/*
 * Converts through std::u8string, copying bytes unchanged, because the library takes char8_t text
 * as UTF-8 on every system.
 */
#include "platform/PathText.h"

namespace Nobrel::Platform {

std::filesystem::path pathOf(const std::string& utf8)
{
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string textOf(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace Nobrel::Platform
