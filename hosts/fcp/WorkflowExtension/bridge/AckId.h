#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quillora {

// The acknowledgement id of a message: "ackId" when it is a string, else empty.
std::string ackIdOf(const nlohmann::json& body);

// Keeps, in order, each user-perceived character whose first scalar is a letter
// or a number of any script, and each "-"; drops everything else. A character
// that also holds a scalar able to end, escape or break a JS string literal
// (quotes, backtick, backslash, white space, line terminators, controls) is
// dropped whole, so the result is always safe between single quotes. The result
// is a subsequence of the input. Safe to call from any thread.
std::string filterAckId(std::string_view id);

}  // namespace quillora
