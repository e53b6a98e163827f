#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Nobrel::Sync {

/// Turns the application's XPM image into the bytes of a Windows icon file
/// (one 32-bit image with alpha), the sync.ico that the sync folder's
/// preparation copies from the program folder. Only the XPM forms this program
/// ships are read: one character per pixel, colours "#RRGGBB" or "None".
class IcoWriter
{
public:
    /// Empty when the XPM cannot be read.
    static std::vector<std::uint8_t> fromXpm(const char* const* xpm);
};

} // namespace Nobrel::Sync
