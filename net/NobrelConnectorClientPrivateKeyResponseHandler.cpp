/*
 * Keeps its own copy of the client key's pass phrase, hands it out on each request and overwrites
 * it with zeros on destruction.
 */
#include "net/NobrelConnectorClientPrivateKeyResponseHandler.h"

#include <algorithm>

namespace Nobrel {

// The false registers the handler for the client side of TLS, not the server side.
NobrelConnectorClientPrivateKeyResponseHandler::NobrelConnectorClientPrivateKeyResponseHandler(
    const std::string& passphrase) :
    Poco::Net::PrivateKeyPassphraseHandler(false), _passphrase(passphrase)
{
}

NobrelConnectorClientPrivateKeyResponseHandler::~NobrelConnectorClientPrivateKeyResponseHandler()
{
    // Do not leave the secret behind in freed memory.
    std::fill(_passphrase.begin(), _passphrase.end(), '\0');
}

void NobrelConnectorClientPrivateKeyResponseHandler::onPrivateKeyRequested(const void*, std::string& privateKey)
{
    privateKey = _passphrase;
}

} // namespace Nobrel
