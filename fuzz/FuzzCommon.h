/*
 * Shared helpers for the fuzz targets: they turn the fuzzer's raw bytes into text, look for
 * characters that would break out of a JS string, and abort with the failed condition when an
 * invariant does not hold.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// A broken invariant is a crash, so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                            \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", #condition, __FILE__, \
                         __LINE__);                                                      \
            std::abort();                                                                \
        }                                                                                \
    } while (0)

// The view copies nothing, so it is valid only while `data` is. NUL bytes count as ordinary
// characters.
inline std::string_view asText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The characters that could end, escape or break a JS string literal, in ASCII.
inline bool hasLiteralBreaker(std::string_view text) {
    // Unsigned, because a negative char from a UTF-8 sequence would pass as a control character
    // below 0x20.
    for (unsigned char c : text) {
        if (c == '\'' || c == '"' || c == '`' || c == '\\' || c < 0x20 || c == 0x7F || c == ' ')
            return true;
    }
    // The UTF-8 forms of U+2028, U+2029 and U+0085, which are line breaks outside ASCII.
    return text.find("\xE2\x80\xA8") != std::string_view::npos ||
           text.find("\xE2\x80\xA9") != std::string_view::npos ||
           text.find("\xC2\x85") != std::string_view::npos;
}
