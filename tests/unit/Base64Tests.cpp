/*
 * Checks strict Base64 decoding by comparing the library's calls with a slow reference decoder
 * defined here. Texts come from a fixed table, from seeded random bytes run through a local
 * encoder, and from valid texts with characters replaced. The helper expectAllAgree hands one text
 * to the whole-text, sizing, into-buffer, in-place and pre-validated calls and compares each
 * answer with the reference. The parameterised suite repeats its tests with the decoding path
 * forced, and undoes the forcing after each one. The last two tests look at the kernels and at the
 * choice of path directly.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "quillora/platform/Base64.h"
#include "quillora/platform/Base64Kernels.h"

namespace quillora {
namespace base64 {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of Path
// itself. Without it a failing parameter would not be shown by name.
void PrintTo(Path path, std::ostream* out) { *out << (path == Path::scalar ? "scalar" : "avx2"); }
}  // namespace base64

namespace {

using base64::Path;

// A character's index is its 6-bit value. The array also holds the closing NUL, so searches pass a
// length of 64: with 65, a NUL in the text would count as a valid character.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs up to three bytes into 24 bits and writes them as four 6-bit indices from the top. The
// single byte "A" (0x41) gives v = 0x410000, indices 16 and 16, then two pads: "QQ==".
std::string encode(std::string_view bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to an unsigned byte comes first because a plain char of 0x80 or more may be
        // negative, and its sign bits would spill over the neighbouring bytes.
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 2]);
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return text;
}

// The plainest strict decoder: a character at a time, padding only at the very end.
std::optional<std::string> referenceDecode(std::string_view text) {
    // Past this check a non-empty text has at least four characters, so looking at the last but
    // one below stays in range.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // At most the last two characters count as padding. An earlier "=" goes through the loop and
    // fails the alphabet search: "A===" has two pads taken off and is refused at its second
    // character.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const char* at = std::char_traits<char>::find(kAlphabet, 64, text[i]);
        if (!at) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(at - kAlphabet);
        // `held` counts the bits not yet written out, going 6, 12 to 4, 10 to 2, 8 to 0 over one
        // group. Old bits stay in `bits`, but the cast keeps only the low eight. For "QR==" the
        // two indices 16 and 17 make 0x411; shifting by 4 gives 0x41, "A", and the last four bits
        // are dropped unread.
        if ((held += 6) >= 8) out += static_cast<char>(bits >> (held -= 8));
    }
    return out;
}

// Uses the generator's raw output and no distribution, so a given seed yields the same bytes with
// any standard library and a failure can be repeated.
std::string randomBytes(std::mt19937& random, std::size_t size) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
}

// Every public entry point on one text, each checked against the reference.
void expectAllAgree(const std::string& text) {
    const auto expected = referenceDecode(text);
    EXPECT_EQ(base64Decode(text), expected);
    EXPECT_EQ(base64DecodedSize(text), expected ? std::optional(expected->size()) : std::nullopt);

    // Exactly the decoded size, between guard bytes that must stay as they are.
    constexpr std::size_t kGuard = 40;
    // A refused text gets three bytes for each whole group, so that a text made of whole groups
    // cannot be refused merely for lack of room.
    const std::size_t room = expected ? expected->size() : text.size() / 4 * 3;
    std::vector<std::uint8_t> buffer(room + 2 * kGuard, 0xA5);
    const auto size = base64DecodeInto(text, std::span(buffer.data() + kGuard, room));
    EXPECT_EQ(size, expected ? std::optional(expected->size()) : std::nullopt);
    if (expected) {
        EXPECT_EQ(std::string(buffer.begin() + kGuard, buffer.begin() + kGuard + room), *expected);
    }
    // The guards are checked for refused texts too, since a decoder may already have written
    // something before it meets the bad character.
    for (std::size_t i = 0; i < kGuard; ++i) {
        ASSERT_EQ(buffer[i], 0xA5) << "wrote before the buffer";
        ASSERT_EQ(buffer[kGuard + room + i], 0xA5) << "wrote past the buffer";
    }

    std::string inPlace = text;
    EXPECT_EQ(base64DecodeInPlace(inPlace), expected.has_value());
    // A refusal must leave the string empty, not holding a mixture of decoded bytes and leftover
    // text.
    EXPECT_EQ(inPlace, expected.value_or(""));

    // This call gives back nothing to check for refusal, so it runs only on texts the reference
    // accepts. The spare bytes keep the index just past the decoded size valid, even for an empty
    // text.
    if (expected) {
        std::vector<std::uint8_t> validated(expected->size() + kGuard, 0xA5);
        base64DecodeValidated(text, validated.data());
        EXPECT_EQ(std::string(validated.begin(), validated.begin() + expected->size()), *expected);
        EXPECT_EQ(validated[expected->size()], 0xA5) << "wrote past the decoded size";
    }
}

// Each test runs once per decoding path this CPU has, the public functions forced onto it.
class StrictBase64 : public testing::TestWithParam<Path> {
  protected:
    void SetUp() override {
        // Skipping in SetUp returns before the path is forced and keeps the test body from
        // running. TearDown still runs.
        if (!base64::pathSupported(GetParam())) GTEST_SKIP() << "this CPU lacks the instructions";
        base64::forcePathForTesting(GetParam());
    }
    // Takes the forcing back, so that later tests in the same process, such as the one on
    // activePath, see the ordinary choice.
    void TearDown() override { base64::forcePathForTesting(std::nullopt); }
};

INSTANTIATE_TEST_SUITE_P(EachPath, StrictBase64, testing::Values(Path::scalar, Path::avx2),
                         [](const testing::TestParamInfo<Path>& path) {
                             // Test names may hold only letters, digits and underscores; without
                             // this function the instances would be named 0 and 1.
                             return path.param == Path::scalar ? "scalar" : "avx2";
                         });

TEST_P(StrictBase64, accepts_only_canonical_padded_text) {
    // Expected values containing zero bytes are built with an explicit length, because the
    // constructor taking only a pointer would stop at the first zero.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", std::string()},
        {"AA==", std::string("\0", 1)},
        {"AAE=", std::string("\0\1", 2)},
        {"AAEC", std::string("\0\1\2", 3)},
        {"aGVsbG8gd29ybGQ=", std::string("hello world")},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
        {"QR==", std::string("A")},  // the bits that padding drops are not looked at
        {"QUJ=", std::string("AB")},
        {"AA", std::nullopt},  // padding missing
        {"AAE", std::nullopt},
        {"AA=", std::nullopt},
        {"AA==AA==", std::nullopt},  // padding inside
        {"A===", std::nullopt},
        {"====", std::nullopt},
        {"AA=A", std::nullopt},
        {"A=A=", std::nullopt},
        {"AA\n==", std::nullopt},  // line break
        {"AAEC\n", std::nullopt},
        {"AA E", std::nullopt},  // space
        {" AAE", std::nullopt},
        {"AA-_", std::nullopt},  // URL-safe alphabet is not standard Base64
        {"AA\xC3\xA9", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64Decode(text), expected);
        expectAllAgree(text);
    }
    // The NUL needs a view with a length. As a table entry this text would end after "AA" and be
    // refused for its length, leaving the NUL untested.
    EXPECT_EQ(base64Decode(std::string_view("AA\0=", 4)), std::nullopt);
}

TEST_P(StrictBase64, decodes_every_length_across_block_boundaries) {
    std::mt19937 random(11);
    std::vector<std::size_t> sizes;
    for (std::size_t size = 0; size <= 200; ++size) sizes.push_back(size);
    // Texts a few characters either side of whole 32- and 64-character blocks.
    for (std::size_t block : {32u, 64u, 96u, 128u, 160u, 256u, 288u, 1024u, 4096u}) {
        for (std::size_t text = block - 8; text <= block + 8; text += 4) {
            // Each text length is reached with zero, one and two pads: for 32 characters the sizes
            // are 24, 23 and 22 bytes. The smallest value here is 24 / 4 * 3 - 2 = 16, so the
            // subtraction cannot wrap.
            for (std::size_t padding : {0u, 1u, 2u}) sizes.push_back(text / 4 * 3 - padding);
        }
    }
    for (const std::size_t size : sizes) {
        const std::string bytes = randomBytes(random, size);
        const std::string text = encode(bytes);
        SCOPED_TRACE(testing::Message() << "decoded size " << size);
        // Checks the two local helpers against each other first, so that a mistake in them stops
        // the test before the library is blamed.
        ASSERT_EQ(referenceDecode(text), bytes);
        expectAllAgree(text);
    }
}

TEST_P(StrictBase64, any_outside_character_at_any_position_is_refused) {
    // Lengths that put the character in the two-block loop, the one-block loop,
    // the exact last block, the group-by-group tail and the last group.
    std::mt19937 random(5);
    // The lengths are multiples of four and the bytes come in whole threes, so `valid` has no
    // padding and each position holds an alphabet character before it is replaced.
    for (std::size_t length : {4u, 8u, 28u, 32u, 36u, 64u, 68u, 96u, 100u, 132u, 196u}) {
        const std::string valid = encode(randomBytes(random, length / 4 * 3));
        for (int byte = 0; byte < 256; ++byte) {
            const char c = static_cast<char>(byte);
            if (std::char_traits<char>::find(kAlphabet, 64, c)) continue;
            for (std::size_t at = 0; at < valid.size(); ++at) {
                std::string text = valid;
                text[at] = c;
                // "=" closing the text is padding: the reference says which.
                const bool padding = c == '=' && referenceDecode(text).has_value();
                EXPECT_EQ(base64DecodedSize(text).has_value(), padding)
                    << length << " at " << at << " byte " << byte;
                EXPECT_EQ(base64Decode(text).has_value(), padding)
                    << length << " at " << at << " byte " << byte;
                std::string inPlace = text;
                EXPECT_EQ(base64DecodeInPlace(inPlace), padding)
                    << length << " at " << at << " byte " << byte;
                if (!padding) {
                    EXPECT_TRUE(inPlace.empty());
                }
            }
        }
    }
}

TEST_P(StrictBase64, one_bad_character_anywhere_in_a_long_text_is_refused) {
    // Long enough for any block-wise scan to meet the bad character in every lane.
    const std::string valid(128, 'Q');
    ASSERT_TRUE(base64Decode(valid).has_value());
    for (const char bad : {'=', ' ', '\n', '-', '_', '\0', '\x80', '\xFF', '.', '*'}) {
        // Stops before the last two positions because "=" as the final character would be proper
        // padding, while this test expects a refusal each time.
        for (std::size_t at = 0; at < valid.size() - 2; ++at) {
            std::string text = valid;
            text[at] = bad;
            EXPECT_EQ(base64DecodedSize(text), std::nullopt) << "at " << at << " char " << int(bad);
        }
    }
}

TEST_P(StrictBase64, random_texts_of_mostly_alphabet_agree_with_the_reference) {
    // Mostly valid text with the odd outsider or "=": refusals and acceptances both.
    std::mt19937 random(3);
    const std::string odd = "=\n -_.\x80\xFF";
    for (int round = 0; round < 3000; ++round) {
        // Lengths run from 0 to 316 in steps of four, so none of these texts is refused for its
        // length alone.
        std::string text(4 * (random() % 80), '\0');
        for (auto& c : text)
            c = random() % 400 == 0 ? odd[random() % odd.size()] : kAlphabet[random() % 64];
        if (!text.empty() && random() % 3 == 0) text.back() = '=';
        // Drawn separately from the line above, so endings such as "=A" occur as well as "A=" and
        // "==". The first must be refused, the others may be accepted.
        if (text.size() > 1 && random() % 5 == 0) text[text.size() - 2] = '=';
        SCOPED_TRACE(text);
        expectAllAgree(text);
    }
}

TEST_P(StrictBase64, streaming_decode_matches_whole_decode_for_any_chunking) {
    std::mt19937 random(7);
    for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 47u, 48u, 49u, 299u, 300u, 301u, 65537u}) {
        const std::string bytes = randomBytes(random, size);
        const std::string text = encode(bytes);
        ASSERT_EQ(base64Decode(text), bytes) << size;
        // Chunks of 1, 2, 4, 7 and 25 bytes are not multiples of three, so reads end inside a
        // decoded group and the next one must carry on from there. The largest chunk takes even
        // the longest text in one read.
        for (std::size_t chunk : {1u, 2u, 3u, 4u, 7u, 24u, 25u, 4096u, 1u << 20}) {
            Base64StreamDecoder decoder(text);
            EXPECT_EQ(decoder.decodedSize(), size);
            std::string out;
            // Guard bytes after each chunk: a read never writes past what it was given.
            std::string buffer(chunk + 16, '\x5A');
            // A read of zero bytes marks the end, which for the empty text is the first read.
            while (std::size_t n = decoder.read(std::span(buffer.data(), chunk))) {
                ASSERT_LE(n, chunk);
                ASSERT_EQ(buffer.substr(chunk), std::string(16, '\x5A')) << size << "/" << chunk;
                out.append(buffer.data(), n);
            }
            EXPECT_EQ(out, bytes) << size << "/" << chunk;
            decoder.rewind();
            EXPECT_EQ(decoder.remaining(), size);
        }
    }
}

TEST_P(StrictBase64, decode_into_refuses_too_small_an_output) {
    const std::string text = encode(std::string(100, 'x'));
    std::vector<std::uint8_t> out(100);
    // One byte short must be refused outright; the same text then fits a buffer of exactly 100.
    EXPECT_EQ(base64DecodeInto(text, std::span(out.data(), 99)), std::nullopt);
    EXPECT_EQ(base64DecodeInto(text, out), 100u);
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string(100, 'x'));
}

TEST(StrictBase64Paths, each_path_decodes_groups_in_place_alike_and_flags_the_same_groups) {
    // The kernels themselves, on the same input, writing over it as the upload does.
    std::mt19937 random(9);
    for (std::size_t groups : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 25u, 250u}) {
        std::string text = encode(randomBytes(random, groups * 3));
        for (int variant = 0; variant < 2; ++variant) {
            // "#" is outside the alphabet, so a single one must make the whole run report failure.
            if (variant == 1 && groups > 0) text[random() % text.size()] = '#';
            std::optional<std::pair<bool, std::string>> first;
            for (Path path : {Path::scalar, Path::avx2}) {
                if (!base64::pathSupported(path)) continue;
                std::string buffer = text;
                // Output starts where the input starts. Each group reads four characters and
                // writes three bytes, so a kernel must have read a stretch of text before its
                // output reaches it.
                auto* out = reinterpret_cast<std::uint8_t*>(buffer.data());
                const bool ok = base64::kernelsFor(path).decodeGroups(buffer.data(), groups, out);
                // The alphabet check reads `text`, as `buffer` has been overwritten by now. Both
                // kernels must give the same verdict.
                EXPECT_EQ(ok, base64::kernelsFor(path).inAlphabet(text.data(), text.size()));
                // After a failure only the flag is compared between paths, not what was written in
                // the buffer.
                auto result = std::pair(ok, ok ? buffer.substr(0, groups * 3) : std::string());
                // Bytes past the decoded ones are characters not yet overwritten.
                EXPECT_EQ(buffer.substr(groups * 3), text.substr(groups * 3));
                if (!first) first = result;
                EXPECT_EQ(result, *first) << "path " << int(path) << ", " << groups << " groups";
            }
            // With no groups there is no character to replace, so the second variant of the empty
            // text still counts as valid.
            const bool spoiled = variant == 1 && groups > 0;
            EXPECT_EQ(first->first, !spoiled);
            if (!spoiled) {
                EXPECT_EQ(first->second, *referenceDecode(text));
            }
        }
    }
}

TEST(StrictBase64Paths, the_fastest_path_is_chosen_where_the_cpu_has_it) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    EXPECT_EQ(base64::activePath(), __builtin_cpu_supports("avx2") ? Path::avx2 : Path::scalar);
#else
    EXPECT_EQ(base64::activePath(), Path::scalar);
#endif
    EXPECT_TRUE(base64::pathSupported(Path::scalar));
}

}  // namespace
}  // namespace quillora
