#pragma once

#include "platform/Platform.h"

#include <memory>

namespace Nobrel::Platform {

/// The implementation for the system the program was built for (defined beside
/// it: LinuxPlatform.cpp, WindowsPlatform.cpp).
std::shared_ptr<Platform> makeSystemPlatform();

} // namespace Nobrel::Platform
