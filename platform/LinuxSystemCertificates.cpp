#include "platform/SystemCertificates.h"

namespace Nobrel::Platform {

std::vector<std::string> systemRootCertificates()
{
    // OpenSSL reads the system's bundle itself (loadDefaultCAs).
    return {};
}

} // namespace Nobrel::Platform
