#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace quillora::test {

template <auto Free>
struct OpenSslFree {
    template <typename T>
    void operator()(T* value) const noexcept {
        Free(value);
    }
};

// Owner of one OpenSSL object with its free function, e.g. OpenSslHandle<X509, X509_free>.
template <typename T, auto Free>
using OpenSslHandle = std::unique_ptr<T, OpenSslFree<Free>>;

using Key = OpenSslHandle<EVP_PKEY, EVP_PKEY_free>;
using Certificate = OpenSslHandle<X509, X509_free>;
using Bio = OpenSslHandle<BIO, BIO_free_all>;

}  // namespace quillora::test
