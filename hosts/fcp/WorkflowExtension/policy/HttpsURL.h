#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillora/platform/URLComponents.h"

namespace quillora {

// The common first steps of the host validators: the text parses as a URL, its
// scheme is "https" in any letter case and it has a host made only of DNS name
// characters (anything else a parser might let into a host is refused).
struct HttpsURL {
    URLComponents parts;
    std::string host;  // lower case
    bool hasUserInfo() const { return parts.user.has_value() || parts.password.has_value(); }
};

inline std::optional<HttpsURL> parseHttpsURL(std::string_view text) {
    auto parts = URLComponents::parse(text);
    if (!parts || !parts->scheme || asciiLowercase(*parts->scheme) != "https" || !parts->host) {
        return std::nullopt;
    }
    auto host = asciiLowercase(*parts->host);
    if (!isDNSNameHost(host)) return std::nullopt;
    return HttpsURL{std::move(*parts), std::move(host)};
}

}  // namespace quillora
