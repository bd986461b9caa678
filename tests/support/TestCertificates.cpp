/*
 * Makes X.509 certificates with fresh P-256 keys in memory and hands them out as PEM text. One
 * builder serves the authority, the certificates it issues and the self-signed ones; the issuer
 * pointer and the authority flag choose between them. The authority keeps its key and certificate
 * for its whole life, because each later issue signs with them. Failures of the OpenSSL calls that
 * build a certificate surface as exceptions through the local check function.
 */
#include "support/TestCertificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "support/OpenSslHandle.h"

namespace quillora::test {
namespace {

using BigNum = OpenSslHandle<BIGNUM, BN_free>;
using Extension = OpenSslHandle<X509_EXTENSION, X509_EXTENSION_free>;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key newKey() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    require(key != nullptr, "key generation failed");
    return key;
}

void addExtension(X509* certificate, X509V3_CTX& context, int nid, const std::string& value) {
    // The value is OpenSSL's configuration text, and the context supplies the certificates that
    // values such as "hash" or "keyid" are worked out from.
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    require(extension != nullptr, "bad extension");
    // Position -1 appends. OpenSSL adds a copy, so the handle still frees its own extension.
    require(X509_add_ext(certificate, extension.get(), -1) == 1, "adding an extension failed");
}

// Signs with `issuerKey`; a null `issuer` makes the certificate sign itself.
Certificate makeCertificate(EVP_PKEY* subjectKey, const std::string& commonName, X509* issuer,
                            EVP_PKEY* issuerKey, bool authority,
                            const std::vector<std::string>& hostNames) {
    Certificate certificate(X509_new());
    require(certificate != nullptr, "out of memory");
    X509* x = certificate.get();
    require(X509_set_version(x, X509_VERSION_3) == 1, "version");

    unsigned char serialBytes[16];
    require(RAND_bytes(serialBytes, sizeof serialBytes) == 1, "random serial");
    // Clearing the top bit keeps the serial to at most 127 bits, so it encodes as a positive
    // integer in no more than 16 bytes.
    serialBytes[0] &= 0x7f;
    BigNum serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
    require(serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)), "serial");

    // Validity starts an hour in the past, so a small clock difference does not make a new
    // certificate "not yet valid"; it ends seven days from now.
    require(X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr, "validity");
    require(X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600) != nullptr, "validity");
    require(X509_set_pubkey(x, subjectKey) == 1, "public key");

    X509_NAME* subject = X509_get_subject_name(x);
    require(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                       -1, -1, 0) == 1,
            "subject");
    require(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : subject) == 1,
            "issuer");

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The subject key identifier is a hash of the public key, so the key must be set before the
    // extensions are added.
    X509V3_set_ctx(&context, issuer ? issuer : x, x, nullptr, nullptr, 0);
    addExtension(x, context, NID_basic_constraints,
                 authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(x, context, NID_key_usage,
                 authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    addExtension(x, context, NID_subject_key_identifier, "hash");
    if (issuer) addExtension(x, context, NID_authority_key_identifier, "keyid:always");
    if (!authority) {
        addExtension(x, context, NID_ext_key_usage, "serverAuth");
        std::string names;
        // Hosts a.test and b.test give "DNS:a.test,DNS:b.test".
        for (const auto& host : hostNames) names += (names.empty() ? "DNS:" : ",DNS:") + host;
        require(!names.empty(), "a server certificate needs a host name");
        addExtension(x, context, NID_subject_alt_name, names);
    }
    // Signing comes last because the signature covers every field above. Success returns the
    // signature's length, hence the test for more than zero.
    require(X509_sign(x, issuerKey, EVP_sha256()) > 0, "signing failed");
    return certificate;
}

std::string readBio(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied before the caller's
    // handle frees it.
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string pemOf(X509* certificate) {
    Bio bio(BIO_new(BIO_s_mem()));
    require(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM");
    return readBio(bio.get());
}

std::string privateKeyPem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    require(
        bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM");
    return readBio(bio.get());
}

}  // namespace

struct TestCertificateAuthority::State {
    Key key;
    Certificate certificate;
    std::string pem;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& name)
    : state_(std::make_unique<State>()) {
    state_->key = newKey();
    state_->certificate =
        makeCertificate(state_->key.get(), name, nullptr, state_->key.get(), true, {});
    state_->pem = pemOf(state_->certificate.get());
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
TestCertificateAuthority::~TestCertificateAuthority() = default;

const std::string& TestCertificateAuthority::certificatePem() const { return state_->pem; }

TestCredential TestCertificateAuthority::issue(const std::vector<std::string>& hostNames) const {
    Key key = newKey();
    // The first host name doubles as the common name; at(0) throws std::out_of_range when the list
    // is empty.
    Certificate certificate = makeCertificate(key.get(), hostNames.at(0), state_->certificate.get(),
                                              state_->key.get(), false, hostNames);
    return {pemOf(certificate.get()), privateKeyPem(key.get())};
}

TestCredential selfSignedCredential(const std::vector<std::string>& hostNames) {
    Key key = newKey();
    Certificate certificate =
        makeCertificate(key.get(), hostNames.at(0), nullptr, key.get(), false, hostNames);
    return {pemOf(certificate.get()), privateKeyPem(key.get())};
}

}  // namespace quillora::test
