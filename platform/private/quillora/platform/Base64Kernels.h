#pragma once

// The loops under the strict Base64 functions, one set per instruction set, and
// the choice between them. Internal to the platform core and its tests.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quillora::base64 {

enum class Path { scalar, avx2 };

// Decodes `groups` whole groups of four characters, none of them padding, into
// exactly groups * 3 bytes. `out` may be `in` itself: no byte is written past a
// character not yet read. False when a character is outside the alphabet; the
// bytes written are then unspecified.
using DecodeGroups = bool (*)(const char* in, std::size_t groups, std::uint8_t* out);
// True when each of the `count` characters is in the alphabet ("=" is not).
using InAlphabet = bool (*)(const char* in, std::size_t count);

struct Kernels {
    DecodeGroups decodeGroups;
    InAlphabet inAlphabet;
};

Kernels scalarKernels();
#if defined(__x86_64__)
Kernels avx2Kernels();
#endif

bool pathSupported(Path path);
// The path the public functions take: the fastest this CPU runs, unless forced.
Path activePath();
Kernels kernelsFor(Path path);
// Makes every public function take `path` (none: the CPU's best again), so the
// tests check each path on any machine. The path must be supported.
void forcePathForTesting(std::optional<Path> path);

}  // namespace quillora::base64
