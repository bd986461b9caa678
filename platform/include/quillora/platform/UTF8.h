#pragma once

#include <string_view>

namespace quillora {

// Well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool isValidUTF8(std::string_view bytes);

}  // namespace quillora
