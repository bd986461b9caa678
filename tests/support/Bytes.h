#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillora::test {

// Lower-case hex of `bytes`, two digits a byte.
std::string hexOf(std::string_view bytes);
// The lower-case hex SHA-256 of `bytes`.
std::string sha256Hex(std::string_view bytes);
// Standard Base64 with padding and no line breaks, as a page's btoa gives it.
std::string base64Encode(std::string_view bytes);
// `size` bytes from OpenSSL's generator.
std::string randomBytes(std::size_t size);
// `size` bytes of (i * 31 + 7) & 255: what the test pages' patternBytes make.
std::string patternBytes(std::size_t size);

}  // namespace quillora::test
