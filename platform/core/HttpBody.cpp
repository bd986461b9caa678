#include <algorithm>
#include <cstring>

#include "quillora/platform/HttpSession.h"

namespace quillora {

// An offset that never passes the end makes successive reads continue where the last one stopped;
// after the last byte they return zero.
std::size_t StringBody::read(std::span<char> out) {
    const std::size_t count = std::min(out.size(), bytes_.size() - offset_);
    std::memcpy(out.data(), bytes_.data() + offset_, count);
    offset_ += count;
    return count;
}

}  // namespace quillora
