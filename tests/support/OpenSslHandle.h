#pragma once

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

}  // namespace quillora::test
