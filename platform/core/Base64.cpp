#include "quillora/platform/Base64.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#include "quillora/platform/Base64Kernels.h"

namespace quillora {
namespace base64 {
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

// Set in every shifted entry of a character outside the alphabet: the three
// output bytes never reach the top byte of a group's word.
constexpr std::uint32_t kInvalidBits = 0xFF000000;

// Each character's six bits already shifted to where they land in the three
// output bytes, read as a little-endian word: one OR of four lookups per group.
template <int Position>
constexpr std::array<std::uint32_t, 256> makeShiftedTable() {
    std::array<std::uint32_t, 256> table{};
    for (auto& entry : table) entry = kInvalidBits;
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

bool decodeGroupsScalar(const char* in, std::size_t groups, std::uint8_t* out) {
    std::uint32_t seen = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Four-byte stores; the spare byte is overwritten by the next group,
        // whose characters have been read by then when decoding in place.
        for (; groups > 1; --groups, in += 4, out += 3) {
            const std::uint32_t bits = groupBits(in);
            seen |= bits;
            std::memcpy(out, &bits, 4);
        }
    }
    for (; groups > 0; --groups, in += 4, out += 3) {
        const std::uint32_t bits = groupBits(in);
        seen |= bits;
        out[0] = static_cast<std::uint8_t>(bits);
        out[1] = static_cast<std::uint8_t>(bits >> 8);
        out[2] = static_cast<std::uint8_t>(bits >> 16);
    }
    return (seen & kInvalidBits) == 0;
}

bool inAlphabetScalar(const char* in, std::size_t count) {
    // Branch-free: OR every table value; a character outside sets the high bit.
    std::uint8_t seen = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    for (std::size_t i = 0; i < count; ++i) seen |= kTable[p[i]];
    return (seen & 0x80) == 0;
}

Path detectedPath() {
#if defined(__x86_64__)
    static const Path best = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? Path::avx2 : Path::scalar;
    }();
    return best;
#else
    return Path::scalar;
#endif
}

constexpr int kNotForced = -1;
std::atomic<int> forcedPath{kNotForced};

Kernels activeKernels() { return kernelsFor(activePath()); }

// What length and padding alone say about a text: none when the length is not
// a multiple of four.
struct Shape {
    std::size_t bodyGroups = 0;  // groups before the last one, padding-free by rule
    std::size_t lastData = 0;    // characters of the last group that are not padding
    std::size_t decodedSize = 0;
};

std::optional<Shape> shapeOf(std::string_view text) {
    const std::size_t n = text.size();
    if (n % 4 != 0) return std::nullopt;
    if (n == 0) return Shape{};
    const std::size_t padding = text[n - 1] != '=' ? 0 : (text[n - 2] == '=' ? 2 : 1);
    return Shape{n / 4 - 1, 4 - padding, n / 4 * 3 - padding};
}

// The last group: `data` characters (two to four) that must be in the alphabet,
// then padding. The bits that padding drops are not looked at. Reads all before
// writing, so `out` may lie within the group.
bool decodeLast(const char* in, std::size_t data, std::uint8_t* out) {
    std::uint32_t v[4] = {0, 0, 0, 0};
    std::uint8_t seen = 0;
    for (std::size_t i = 0; i < data; ++i)
        seen |= (v[i] = kTable[static_cast<unsigned char>(in[i])]);
    if (seen & 0x80) return false;
    const std::uint32_t bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out[0] = static_cast<std::uint8_t>(bits >> 16);
    if (data > 2) out[1] = static_cast<std::uint8_t>(bits >> 8);
    if (data > 3) out[2] = static_cast<std::uint8_t>(bits);
    return true;
}

// One pass: checks and decodes every group. `out` holds shape.decodedSize bytes,
// or is the text's own first byte.
bool decodeShaped(std::string_view text, const Shape& shape, std::uint8_t* out) {
    if (text.empty()) return true;
    const bool body = activeKernels().decodeGroups(text.data(), shape.bodyGroups, out);
    const bool last =
        decodeLast(text.data() + shape.bodyGroups * 4, shape.lastData, out + shape.bodyGroups * 3);
    return body && last;
}

}  // namespace

Kernels scalarKernels() { return {decodeGroupsScalar, inAlphabetScalar}; }

bool pathSupported(Path path) { return path == Path::scalar || detectedPath() == Path::avx2; }

Path activePath() {
    const int forced = forcedPath.load(std::memory_order_relaxed);
    return forced == kNotForced ? detectedPath() : static_cast<Path>(forced);
}

Kernels kernelsFor(Path path) {
#if defined(__x86_64__)
    if (path == Path::avx2) return avx2Kernels();
#endif
    (void)path;
    return scalarKernels();
}

void forcePathForTesting(std::optional<Path> path) {
    forcedPath.store(path && pathSupported(*path) ? static_cast<int>(*path) : kNotForced,
                     std::memory_order_relaxed);
}

}  // namespace base64

std::optional<std::size_t> base64DecodedSize(std::string_view text) {
    const auto shape = base64::shapeOf(text);
    if (!shape) return std::nullopt;
    const std::size_t dataChars = shape->bodyGroups * 4 + shape->lastData;
    if (!base64::activeKernels().inAlphabet(text.data(), dataChars)) return std::nullopt;
    return shape->decodedSize;
}

void base64DecodeValidated(std::string_view text, std::uint8_t* out) {
    if (const auto shape = base64::shapeOf(text)) base64::decodeShaped(text, *shape, out);
}

std::optional<std::size_t> base64DecodeInto(std::string_view text, std::span<std::uint8_t> out) {
    const auto shape = base64::shapeOf(text);
    if (!shape || out.size() < shape->decodedSize) return std::nullopt;
    if (!base64::decodeShaped(text, *shape, out.data())) return std::nullopt;
    return shape->decodedSize;
}

std::optional<std::string> base64Decode(std::string_view text) {
    const auto shape = base64::shapeOf(text);
    if (!shape) return std::nullopt;
    std::string out(shape->decodedSize, '\0');
    if (!base64::decodeShaped(text, *shape, reinterpret_cast<std::uint8_t*>(out.data())))
        return std::nullopt;
    return out;
}

bool base64DecodeInPlace(std::string& text) {
    const auto shape = base64::shapeOf(text);
    if (shape && base64::decodeShaped(text, *shape, reinterpret_cast<std::uint8_t*>(text.data()))) {
        text.resize(shape->decodedSize);
        return true;
    }
    text.clear();
    return false;
}

Base64StreamDecoder::Base64StreamDecoder(std::string_view validatedText)
    : text_(validatedText),
      decodedSize_(base64::shapeOf(validatedText).value_or(base64::Shape{}).decodedSize) {}

void Base64StreamDecoder::rewind() { produced_ = 0; }

std::size_t Base64StreamDecoder::read(std::span<char> out) {
    const auto decodeGroups = base64::activeKernels().decodeGroups;
    std::size_t written = 0;
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
    const std::size_t groups = text_.size() / 4;
    while (written < out.size() && produced_ < decodedSize_) {
        const std::size_t group = produced_ / 3;
        const std::size_t offsetInGroup = produced_ % 3;
        const std::size_t room = out.size() - written;
        if (offsetInGroup == 0 && group + 1 < groups && room >= 3) {
            // Whole groups straight into the caller's buffer, never the last one.
            const std::size_t count = std::min(room / 3, groups - 1 - group);
            decodeGroups(text_.data() + group * 4, count, dst + written);
            written += count * 3;
            produced_ += count * 3;
            continue;
        }
        std::uint8_t bytes[3];
        const char* in = text_.data() + group * 4;
        std::size_t have = 3;
        if (group + 1 < groups) {
            base64::decodeGroupsScalar(in, 1, bytes);
        } else {
            have = decodedSize_ - group * 3;  // one to three: n bytes come from n + 1 characters
            base64::decodeLast(in, have + 1, bytes);
        }
        const std::size_t take = std::min(have - offsetInGroup, room);
        std::memcpy(dst + written, bytes + offsetInGroup, take);
        written += take;
        produced_ += take;
    }
    return written;
}

}  // namespace quillora
