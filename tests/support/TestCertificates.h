#pragma once

#include <string>

namespace Nobrel::Test {

/// Writes a throw-away PKI for TLS tests into folder: "ca.pem" (a CA), the
/// server's "server.pem"/"server.key" for 127.0.0.1 and localhost, and a
/// client's "client.pem"/"client.key", both issued by the CA. EC P-256 keys,
/// unencrypted, valid for a day. False when OpenSSL fails.
bool writeTestCertificates(const std::string& folder);

} // namespace Nobrel::Test
