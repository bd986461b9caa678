#include <gtest/gtest.h>

#include <random>

#include "quillora/platform/Base64.h"

namespace quillora {
namespace {

TEST(StrictBase64, acceptsOnlyCanonicalPaddedText) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", std::string()},
        {"AA==", std::string("\0", 1)},
        {"AAE=", std::string("\0\1", 2)},
        {"AAEC", std::string("\0\1\2", 3)},
        {"aGVsbG8gd29ybGQ=", std::string("hello world")},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
        {"AA", std::nullopt},          // padding missing
        {"AAE", std::nullopt},
        {"AA=", std::nullopt},
        {"AA==AA==", std::nullopt},    // padding inside
        {"A===", std::nullopt},
        {"====", std::nullopt},
        {"AA=A", std::nullopt},
        {"AA\n==", std::nullopt},      // line break
        {"AAEC\n", std::nullopt},
        {"AA E", std::nullopt},        // space
        {" AAE", std::nullopt},
        {"AA-_", std::nullopt},        // URL-safe alphabet is not standard Base64
        {"AA\xC3\xA9", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64Decode(text), expected);
    }
    EXPECT_EQ(base64Decode(std::string_view("AA\0=", 4)), std::nullopt);
}

TEST(StrictBase64, oneBadCharacterAnywhereInALongTextIsRefused) {
    // Long enough for any block-wise scan to meet the bad character in every lane.
    const std::string valid(128, 'Q');
    ASSERT_TRUE(base64Decode(valid).has_value());
    for (const char bad : {'=', ' ', '\n', '-', '_', '\0', '\x80', '\xFF', '.', '*'}) {
        for (std::size_t at = 0; at < valid.size() - 2; ++at) {
            std::string text = valid;
            text[at] = bad;
            EXPECT_EQ(base64DecodedSize(text), std::nullopt) << "at " << at << " char " << int(bad);
        }
    }
}

TEST(StrictBase64, streamingDecodeMatchesWholeDecodeForAnyChunking) {
    std::mt19937 random(7);
    for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 299u, 300u, 301u, 65537u}) {
        std::string bytes(size, '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string text;
        for (std::size_t i = 0; i < size; i += 3) {
            std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
            if (i + 1 < size) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
            if (i + 2 < size) v |= static_cast<std::uint8_t>(bytes[i + 2]);
            text += alphabet[(v >> 18) & 63];
            text += alphabet[(v >> 12) & 63];
            text += i + 1 < size ? alphabet[(v >> 6) & 63] : '=';
            text += i + 2 < size ? alphabet[v & 63] : '=';
        }
        ASSERT_EQ(base64Decode(text), bytes) << size;
        for (std::size_t chunk : {1u, 2u, 3u, 4u, 7u, 4096u}) {
            Base64StreamDecoder decoder(text);
            std::string out;
            std::string buffer(chunk, '\0');
            while (std::size_t n = decoder.read(buffer)) out.append(buffer.data(), n);
            EXPECT_EQ(out, bytes) << size << "/" << chunk;
            decoder.rewind();
            EXPECT_EQ(decoder.remaining(), size);
        }
    }
}

}  // namespace
}  // namespace quillora
