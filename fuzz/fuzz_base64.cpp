/*
 * Decodes the same text through each base64 entry point and requires them to agree with a small
 * reference decoder. The first input byte selects the decoding path and the streaming chunk size,
 * and the rest is the text. The reference result, a string or nothing, is computed first, and the
 * one-shot, sized, into-buffer and in-place decoders are held to it for both valid and invalid
 * text. Streaming is compared last, only for text that decoded.
 */
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "FuzzCommon.h"
#include "quillora/platform/Base64.h"
#include "quillora/platform/Base64Kernels.h"

namespace {

// The plainest strict decoder: four characters at a time, padding only at the end.
std::optional<std::string> referenceDecode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the final group: in its last place, or in its third when the
            // fourth is also '='. Elsewhere '=' reaches value(), gets -1 and rejects the text.
            if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
                v[k] = 0;
                ++padding;
                continue;
            }
            if (padding || (v[k] = value(c)) < 0) return std::nullopt;
        }
        // "QQ==" gives 16, 16, 0, 0, so n >> 16 is 65, and two paddings leave just "A".
        const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>(n >> 16);
        if (padding < 2) out += static_cast<char>(n >> 8);
        if (padding < 1) out += static_cast<char>(n);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks a chunk size for the streaming decoder and, with its
    // top bit, the portable path even where a faster one exists.
    const std::size_t chunk = 1 + (data[0] & 0x7F) % 17;
    namespace b64 = quillora::base64;
    // Set again for each non-empty input, so nullopt undoes a scalar choice left by an earlier
    // one.
    b64::forcePathForTesting((data[0] & 0x80) ? std::optional(b64::Path::scalar) : std::nullopt);
    const auto text = asText(data + 1, size - 1);

    const auto expected = referenceDecode(text);
    const auto decoded = quillora::base64Decode(text);
    FUZZ_CHECK(decoded == expected);
    FUZZ_CHECK(quillora::base64DecodedSize(text) ==
               (expected ? std::optional(expected->size()) : std::nullopt));

    // One pass into a buffer, and in place over the text itself.
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    const auto into = quillora::base64DecodeInto(text, out);
    FUZZ_CHECK(into == (expected ? std::optional(expected->size()) : std::nullopt));
    if (into)
        FUZZ_CHECK(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*into)) ==
                   *expected);
    std::string inPlace(text);
    const bool inPlaceOk = quillora::base64DecodeInPlace(inPlace);
    FUZZ_CHECK(inPlaceOk == expected.has_value());
    // A failed in-place decode must leave the string empty, not half overwritten.
    FUZZ_CHECK(inPlaceOk ? inPlace == *expected : inPlace.empty());
    if (!decoded) return 0;

    quillora::Base64StreamDecoder stream(text);
    std::string streamed;
    std::string buffer(chunk, '\0');
    while (std::size_t n = stream.read(buffer)) streamed.append(buffer.data(), n);
    FUZZ_CHECK(streamed == *decoded);
    return 0;
}
