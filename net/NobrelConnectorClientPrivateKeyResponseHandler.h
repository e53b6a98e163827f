#pragma once

#include <Poco/Net/PrivateKeyPassphraseHandler.h>

#include <string>

namespace Nobrel {

/// Supplies the pass phrase of the client private key when the TLS library
/// loads an encrypted key. The pass phrase is a setting handed in by the owner
/// (see NobrelConnector::setClientKeyPassphrase); it is never logged.
class NobrelConnectorClientPrivateKeyResponseHandler : public Poco::Net::PrivateKeyPassphraseHandler
{
public:
    explicit NobrelConnectorClientPrivateKeyResponseHandler(const std::string& passphrase);
    ~NobrelConnectorClientPrivateKeyResponseHandler() override;

    /// Stores the pass phrase into privateKey.
    void onPrivateKeyRequested(const void* sender, std::string& privateKey) override;

private:
    std::string _passphrase;
};

} // namespace Nobrel
