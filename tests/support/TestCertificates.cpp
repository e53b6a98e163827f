/*
 * Builds a small certificate tree in memory with OpenSSL and writes it out as PEM files. Three
 * fresh key pairs come first, then the self-signed CA, then the two certificates signed with the
 * CA's key. Writing starts only when all of them exist, but it stops at the first file that fails,
 * so the folder may then hold part of the set.
 */
#include "tests/support/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace Nobrel::Test {

namespace {

struct KeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree
{
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Parses value in OpenSSL's configuration syntax, such as "CA:FALSE". X509_add_ext stores a copy,
// so the extension made here is freed whether or not adding it worked.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A null issuer makes the certificate its own signer, signed with key; issuer and issuerKey
// therefore have to be given or left out together.
Cert makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca,
              const char* altNames)
{
    Cert cert(X509_new());
    if (!cert)
        return nullptr;
    // Versions are numbered from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Offsets are seconds from now; starting an hour back lets a peer whose clock is slightly
    // behind accept the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (!addExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE"))
        return nullptr;
    if (ca && !addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign"))
        return nullptr;
    if (altNames && !addExtension(cert.get(), signer, NID_subject_alt_name, altNames))
        return nullptr;
    // Signing has to stay last, because the signature covers every field and extension set above.
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0)
        return nullptr;
    return cert;
}

bool writePem(const std::string& path, X509* cert, EVP_PKEY* key)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file)
        return false;
    bool ok = cert ? PEM_write_X509(file, cert) == 1
                   : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose comes first so that the file is closed even after a failed write, and an error while
    // flushing also counts as failure.
    return std::fclose(file) == 0 && ok;
}

} // namespace

bool writeTestCertificates(const std::string& folder)
{
    Key caKey(EVP_EC_gen("P-256"));
    Key serverKey(EVP_EC_gen("P-256"));
    Key clientKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey || !clientKey)
        return false;
    Cert ca = makeCert(caKey.get(), "nobrel test CA", nullptr, nullptr, 1, true, nullptr);
    if (!ca)
        return false;
    Cert server = makeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), 2, false,
                           "DNS:127.0.0.1,DNS:localhost,IP:127.0.0.1");
    Cert client = makeCert(clientKey.get(), "nobrel test client", ca.get(), caKey.get(), 3, false, nullptr);
    if (!server || !client)
        return false;
    return writePem(folder + "/ca.pem", ca.get(), nullptr) && writePem(folder + "/server.pem", server.get(), nullptr) &&
           writePem(folder + "/server.key", nullptr, serverKey.get()) &&
           writePem(folder + "/client.pem", client.get(), nullptr) &&
           writePem(folder + "/client.key", nullptr, clientKey.get());
}

} // namespace Nobrel::Test
