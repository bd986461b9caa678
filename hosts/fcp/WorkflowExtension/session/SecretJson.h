#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quillora/platform/SecretText.h"

namespace quillora {

// JSON whose strings and nodes are zeroed before their memory is given back:
// for texts that hold a token (the stored session, a token endpoint's answer).
// The parser's and the writer's own buffers are strings of this type too.
using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using SecretJson = nlohmann::basic_json<std::map, std::vector, WipingString, bool, std::int64_t,
                                        std::uint64_t, double, WipingAllocator>;

inline std::string_view viewOf(const WipingString& text) { return {text.data(), text.size()}; }

}  // namespace quillora
