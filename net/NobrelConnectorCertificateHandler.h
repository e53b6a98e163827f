#pragma once

#include <Poco/Net/InvalidCertificateHandler.h>

namespace Nobrel {

/// Client-side handler of certificate verification errors. It never accepts a
/// certificate that failed verification, so such a handshake ends with an
/// exception instead of asking anyone.
class NobrelConnectorCertificateHandler : public Poco::Net::InvalidCertificateHandler
{
public:
    NobrelConnectorCertificateHandler();
    ~NobrelConnectorCertificateHandler() override;

    /// Leaves the verification error standing.
    void onInvalidCertificate(const void* sender, Poco::Net::VerificationErrorArgs& errorCert) override;
};

} // namespace Nobrel
