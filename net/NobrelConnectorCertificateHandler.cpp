#include "net/NobrelConnectorCertificateHandler.h"

#include <Poco/Net/VerificationErrorArgs.h>

namespace Nobrel {

NobrelConnectorCertificateHandler::NobrelConnectorCertificateHandler() : Poco::Net::InvalidCertificateHandler(false)
{
}

NobrelConnectorCertificateHandler::~NobrelConnectorCertificateHandler() = default;

void NobrelConnectorCertificateHandler::onInvalidCertificate(const void*, Poco::Net::VerificationErrorArgs&)
{
    // Deliberately not setIgnoreError(true): a certificate that the CA list does
    // not vouch for ends the handshake.
}

} // namespace Nobrel
