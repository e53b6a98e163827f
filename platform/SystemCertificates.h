#pragma once

#include <string>
#include <vector>

namespace Nobrel::Platform {

/// The certificates the system itself trusts as roots, DER-encoded, for a TLS
/// library that does not read the system's store on its own (OpenSSL on
/// Windows). Empty where the library finds them itself (Linux: OpenSSL's
/// default paths) or the store cannot be read.
std::vector<std::string> systemRootCertificates();

} // namespace Nobrel::Platform
