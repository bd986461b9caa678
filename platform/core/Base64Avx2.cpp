// Strict Base64 with AVX2, 32 characters at a time: each character is classified
// by its two nibbles through two 16-entry table lookups (vpshufb), a third lookup
// gives the offset that turns it into its six-bit value, and two multiply-adds
// pack four values into three bytes. Only called after the CPU said it has AVX2;
// built for any x86-64 through per-function targets.
#include "quillora/platform/Base64Kernels.h"

#if defined(__x86_64__)

#include <immintrin.h>

#define QUILLORA_AVX2 __attribute__((target("avx2")))

namespace quillora::base64 {
namespace {

struct Constants {
    __m256i lowNibbleBad;  // per low nibble: the high nibbles' classes that are invalid with it
    __m256i highNibbleClass;
    __m256i offsets;  // per high nibble, "/" moved down by one: value minus character
    __m256i nibbleMask;
    __m256i slash;
    __m256i mergePairs;
    __m256i mergeQuads;
    __m256i packLane;
    __m256i packLanes;
};

// Classes of the high nibble: 0x01 for 2 ("+" "/"), 0x02 for 3 (digits), 0x04 for
// 4 and 6 (letters up to O and o), 0x08 for 5 and 7 (letters from P and p), 0x10 for
// every high nibble that holds no Base64 character at all.
QUILLORA_AVX2 inline Constants constants() {
    Constants k;
    // One row per 128-bit lane.
    // clang-format off
    k.lowNibbleBad = _mm256_setr_epi8(
        0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
        0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    k.highNibbleClass = _mm256_setr_epi8(
        0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
        0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // "/" (index 1): 63 - 47; "+" (2): 62 - 43; digits (3): 52 - 48; upper case (4, 5): -65;
    // lower case (6, 7): 26 - 97.
    k.offsets = _mm256_setr_epi8(
        0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    k.nibbleMask = _mm256_set1_epi8(0x0F);
    k.slash = _mm256_set1_epi8('/');
    k.mergePairs = _mm256_set1_epi32(0x01400140);  // a * 64 + b, c * 64 + d
    k.mergeQuads = _mm256_set1_epi32(0x00011000);  // ab * 4096 + cd
    // The three bytes of each 24-bit word, most significant first, to the front of the lane...
    k.packLane = _mm256_setr_epi8(
        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    // ...and the two lanes' twelve bytes side by side.
    k.packLanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    // clang-format on
    return k;
}

// Non-zero lanes in the result mark characters outside the alphabet.
QUILLORA_AVX2 inline __m256i badCharacters(const Constants& k, __m256i chars, __m256i high) {
    const __m256i low = _mm256_and_si256(chars, k.nibbleMask);
    return _mm256_and_si256(_mm256_shuffle_epi8(k.lowNibbleBad, low),
                            _mm256_shuffle_epi8(k.highNibbleClass, high));
}

QUILLORA_AVX2 inline __m256i highNibbles(const Constants& k, __m256i chars) {
    return _mm256_and_si256(_mm256_srli_epi32(chars, 4), k.nibbleMask);
}

// 32 characters to 24 bytes in the low 24 of the result; ORs their check into `bad`.
QUILLORA_AVX2 inline __m256i decodeBlock(const Constants& k, __m256i chars, __m256i& bad) {
    const __m256i high = highNibbles(k, chars);
    bad = _mm256_or_si256(bad, badCharacters(k, chars, high));
    const __m256i index = _mm256_add_epi8(high, _mm256_cmpeq_epi8(chars, k.slash));
    const __m256i values = _mm256_add_epi8(chars, _mm256_shuffle_epi8(k.offsets, index));
    const __m256i pairs = _mm256_maddubs_epi16(values, k.mergePairs);
    const __m256i words = _mm256_madd_epi16(pairs, k.mergeQuads);
    return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, k.packLane), k.packLanes);
}

QUILLORA_AVX2 inline __m256i load(const char* in) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
}

QUILLORA_AVX2 bool decodeGroupsAvx2(const char* in, std::size_t groups, std::uint8_t* out) {
    const Constants k = constants();
    __m256i bad = _mm256_setzero_si256();
    std::size_t chars = groups * 4;
    // Full 32-byte stores only while another block follows, whose bytes overwrite
    // the spare eight. In place, both blocks are loaded before either is stored and
    // the stores end before the characters not yet loaded.
    for (; chars >= 96; chars -= 64, in += 64, out += 48) {
        const __m256i a = load(in);
        const __m256i b = load(in + 32);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), decodeBlock(k, a, bad));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 24), decodeBlock(k, b, bad));
    }
    for (; chars >= 64; chars -= 32, in += 32, out += 24) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), decodeBlock(k, load(in), bad));
    }
    if (chars >= 32) {
        // The last block: exactly its 24 bytes.
        const __m256i bytes = decodeBlock(k, load(in), bad);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
        chars -= 32, in += 32, out += 24;
    }
    const bool blocksValid = _mm256_testz_si256(bad, bad);
    return scalarKernels().decodeGroups(in, chars / 4, out) && blocksValid;
}

QUILLORA_AVX2 bool inAlphabetAvx2(const char* in, std::size_t count) {
    const Constants k = constants();
    __m256i bad = _mm256_setzero_si256();
    for (; count >= 64; count -= 64, in += 64) {
        const __m256i a = load(in);
        const __m256i b = load(in + 32);
        bad = _mm256_or_si256(bad, badCharacters(k, a, highNibbles(k, a)));
        bad = _mm256_or_si256(bad, badCharacters(k, b, highNibbles(k, b)));
    }
    if (count >= 32) {
        const __m256i a = load(in);
        bad = _mm256_or_si256(bad, badCharacters(k, a, highNibbles(k, a)));
        count -= 32, in += 32;
    }
    return _mm256_testz_si256(bad, bad) && scalarKernels().inAlphabet(in, count);
}

}  // namespace

Kernels avx2Kernels() { return {decodeGroupsAvx2, inAlphabetAvx2}; }

}  // namespace quillora::base64

#endif
