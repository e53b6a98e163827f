/*
 * Copies the certificates of the Windows ROOT store as DER bytes, one string each; the list is
 * empty when the store cannot be opened.
 */
#include "platform/SystemCertificates.h"

#include <windows.h>
#include <wincrypt.h>

namespace Nobrel::Platform {

std::vector<std::string> systemRootCertificates()
{
    std::vector<std::string> certificates;
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (!store)
        return certificates;
    PCCERT_CONTEXT certificate = nullptr;
    // Each call frees the context passed in, so the bytes are copied before the next one.
    while ((certificate = ::CertEnumCertificatesInStore(store, certificate)) != nullptr)
    {
        if (certificate->dwCertEncodingType & X509_ASN_ENCODING)
            certificates.emplace_back(reinterpret_cast<const char*>(certificate->pbCertEncoded),
                                      certificate->cbCertEncoded);
    }
    ::CertCloseStore(store, 0);
    return certificates;
}

} // namespace Nobrel::Platform
