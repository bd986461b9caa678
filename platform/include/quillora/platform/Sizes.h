#pragma once

#include <cstddef>

namespace quillora {

// The unit the panel's transfer sizes are counted in.
inline constexpr std::size_t kMebibyte = std::size_t{1} << 20;

}  // namespace quillora
