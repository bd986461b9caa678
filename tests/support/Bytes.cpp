/*
 * Gives the tests printable forms of bytes, and payloads that are either random or the same on
 * every run. The digest is passed through hexOf to become text. A failed digest or generator call
 * throws, so no partial result is returned.
 */
#include "support/Bytes.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace quillora::test {

std::string hexOf(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("sha256");
    }
    return hexOf({reinterpret_cast<const char*>(digest), length});
}

std::string base64Encode(std::string_view bytes) {
    // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 4 bytes encode to 8
    // characters, so 9 are allocated and the resize drops the last.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::string randomBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t done = 0; done < size;) {
        // RAND_bytes takes an int, so larger sizes are filled in steps of at most 1 GiB.
        const std::size_t step = std::min<std::size_t>(size - done, 1 << 30);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data() + done),
                       static_cast<int>(step)) != 1) {
            throw std::runtime_error("RAND_bytes");
        }
        done += step;
    }
    return bytes;
}

std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    // Starts 7, 38, 69 and repeats every 256 bytes.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 255);
    return bytes;
}

}  // namespace quillora::test
