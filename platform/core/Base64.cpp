#include "quillora/platform/Base64.h"

#include <array>
#include <bit>
#include <cstring>

namespace quillora {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> makeTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr auto kTable = makeTable();

inline std::uint8_t value(char c) { return kTable[static_cast<unsigned char>(c)]; }

// Each character's six bits already shifted to where they land in the three
// output bytes, read as a little-endian word: one OR of four lookups per group.
template <int Position>
constexpr std::array<std::uint32_t, 256> makeShiftedTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 64; ++i) {
        const auto c = static_cast<unsigned char>(kAlphabet[i]);
        if constexpr (Position == 0) table[c] = i << 2;
        if constexpr (Position == 1) table[c] = (i >> 4) | ((i & 0x0F) << 12);
        if constexpr (Position == 2) table[c] = ((i >> 2) << 8) | ((i & 0x03) << 22);
        if constexpr (Position == 3) table[c] = i << 16;
    }
    return table;
}
constexpr auto kShifted0 = makeShiftedTable<0>();
constexpr auto kShifted1 = makeShiftedTable<1>();
constexpr auto kShifted2 = makeShiftedTable<2>();
constexpr auto kShifted3 = makeShiftedTable<3>();

inline std::uint32_t groupBits(const char* in) {
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    return kShifted0[p[0]] | kShifted1[p[1]] | kShifted2[p[2]] | kShifted3[p[3]];
}

// Decodes `quads` full groups of four characters that are known to be valid.
inline void decodeQuads(const char* in, std::size_t quads, std::uint8_t* out) {
    if constexpr (std::endian::native == std::endian::little) {
        // Four-byte stores; the spare byte is overwritten by the next group.
        for (; quads > 1; --quads, in += 4, out += 3) {
            const std::uint32_t bits = groupBits(in);
            std::memcpy(out, &bits, 4);
        }
    }
    for (; quads > 0; --quads, in += 4, out += 3) {
        const std::uint32_t bits = groupBits(in);
        out[0] = static_cast<std::uint8_t>(bits);
        out[1] = static_cast<std::uint8_t>(bits >> 8);
        out[2] = static_cast<std::uint8_t>(bits >> 16);
    }
}

// Bytes produced by the last group, which may carry padding.
inline std::size_t decodeLast(const char* in, std::uint8_t* out) {
    const std::uint32_t a = value(in[0]), b = value(in[1]);
    out[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    if (in[2] == '=') return 1;
    const std::uint32_t c = value(in[2]);
    out[1] = static_cast<std::uint8_t>((b << 4) | (c >> 2));
    if (in[3] == '=') return 2;
    out[2] = static_cast<std::uint8_t>((c << 6) | value(in[3]));
    return 3;
}

// The decoded size of a text already known to be valid, from its length and padding alone.
std::size_t validatedDecodedSize(std::string_view text) {
    const std::size_t n = text.size();
    if (n < 4) return 0;
    const std::size_t padding = text[n - 1] != '=' ? 0 : (text[n - 2] == '=' ? 2 : 1);
    return n / 4 * 3 - padding;
}

}  // namespace

std::optional<std::size_t> base64DecodedSize(std::string_view text) {
    const std::size_t n = text.size();
    if (n % 4 != 0) return std::nullopt;
    if (n == 0) return 0;
    std::size_t padding = 0;
    if (text[n - 1] == '=') padding = (text[n - 2] == '=') ? 2 : 1;
    const std::size_t dataChars = n - padding;
    // Branch-free scan: OR every table value; an invalid character sets the high bit.
    std::uint8_t acc = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < dataChars; ++i) acc |= kTable[p[i]];
    if (acc & 0x80) return std::nullopt;
    return n / 4 * 3 - padding;
}

void base64DecodeValidated(std::string_view text, std::uint8_t* out) {
    if (text.empty()) return;
    const std::size_t quads = text.size() / 4;
    decodeQuads(text.data(), quads - 1, out);
    decodeLast(text.data() + (quads - 1) * 4, out + (quads - 1) * 3);
}

std::optional<std::string> base64Decode(std::string_view text) {
    auto size = base64DecodedSize(text);
    if (!size) return std::nullopt;
    std::string out(*size, '\0');
    base64DecodeValidated(text, reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}

Base64StreamDecoder::Base64StreamDecoder(std::string_view validatedText)
    : text_(validatedText), decodedSize_(validatedDecodedSize(validatedText)) {}

void Base64StreamDecoder::rewind() { produced_ = 0; }

std::size_t Base64StreamDecoder::read(std::span<char> out) {
    std::size_t written = 0;
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
    while (written < out.size() && produced_ < decodedSize_) {
        const std::size_t group = produced_ / 3;
        const std::size_t offsetInGroup = produced_ % 3;
        const std::size_t groups = text_.size() / 4;
        const std::size_t room = out.size() - written;
        if (offsetInGroup == 0 && group + 1 < groups && room >= 3) {
            // Whole groups straight into the caller's buffer, never the last one.
            std::size_t count = std::min(room / 3, groups - 1 - group);
            decodeQuads(text_.data() + group * 4, count, dst + written);
            written += count * 3;
            produced_ += count * 3;
            continue;
        }
        std::uint8_t bytes[3];
        std::size_t have = (group + 1 < groups) ? (decodeQuads(text_.data() + group * 4, 1, bytes), 3)
                                                : decodeLast(text_.data() + group * 4, bytes);
        std::size_t take = std::min(have - offsetInGroup, room);
        std::memcpy(dst + written, bytes + offsetInGroup, take);
        written += take;
        produced_ += take;
    }
    return written;
}

}  // namespace quillora
