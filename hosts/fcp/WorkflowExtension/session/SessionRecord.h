#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillora/platform/SecretText.h"

namespace quillora {

// The stored session: a compact JSON object of three strings. Holds the refresh
// token, so it is never logged or shown, and every copy of it is wiped.
struct SessionRecord {
    SecretText refreshToken;
    std::string tokenEndpoint;
    std::string clientId;

    // None when the text is not a JSON object, any member is not a string, or
    // "refreshToken" or "tokenEndpoint" is missing. A missing "clientId" reads as empty.
    static std::optional<SessionRecord> parse(std::string_view text);
    // Compact JSON with exactly the three members; none when it cannot be
    // written (a value that is not valid UTF-8).
    std::optional<SecretText> serialize() const;
};

}  // namespace quillora
