#pragma once

#include <string>
#include <string_view>

#include "quillora/platform/SecretText.h"

namespace quillora {

// Form value encoding for the token request: letters, marks and numbers of any
// script (Unicode L, M, N) and "-._~" pass; every other character becomes "%"
// and two upper-case hex digits per UTF-8 byte.
std::string formEncode(std::string_view value);
void appendFormEncoded(SecretText& out, std::string_view value);

// "client_id=…&grant_type=refresh_token&refresh_token=…", in that order.
SecretText refreshTokenGrantBody(std::string_view clientId, std::string_view refreshToken);

}  // namespace quillora
