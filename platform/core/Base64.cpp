#include "quillora/platform/Base64.h"

#include <array>
#include <cstring>

namespace quillora {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = kInvalid;
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}
constexpr auto kTable = makeTable();

inline std::uint8_t value(char c) { return kTable[static_cast<unsigned char>(c)]; }

// Decodes `quads` full groups of four characters that are known to be valid.
inline void decodeQuads(const char* in, std::size_t quads, std::uint8_t* out) {
    for (std::size_t i = 0; i < quads; ++i, in += 4, out += 3) {
        const std::uint32_t v = (std::uint32_t{value(in[0])} << 18) |
                                (std::uint32_t{value(in[1])} << 12) |
                                (std::uint32_t{value(in[2])} << 6) | std::uint32_t{value(in[3])};
        out[0] = static_cast<std::uint8_t>(v >> 16);
        out[1] = static_cast<std::uint8_t>(v >> 8);
        out[2] = static_cast<std::uint8_t>(v);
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
    : text_(validatedText), decodedSize_(base64DecodedSize(validatedText).value_or(0)) {}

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
