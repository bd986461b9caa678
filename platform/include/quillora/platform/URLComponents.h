#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// An RFC 3986 URI reference split into its parts. Parsing is strict: any
// character that RFC 3986 does not allow where it stands (spaces, backslashes,
// non-ASCII, a bad percent escape) makes the text unparsable, so nothing is
// silently re-encoded. Absent parts are none, not empty.
struct URLComponents {
    std::optional<std::string> scheme;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> host;  // as written (not lower-cased, not decoded)
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    static std::optional<URLComponents> parse(std::string_view text);

    // The URL put back together from its parts.
    std::string string() const;
};

std::string asciiLowercase(std::string_view text);

// True when `host` is a DNS name: letters, digits, '-' and '.', nothing else
// (no percent escapes, no IP-literal brackets).
bool isDNSNameHost(std::string_view host);

// The web origin of a URL as a document loaded from it reports it in
// `location.origin`: scheme://host[:port], lower case, the scheme's default
// port left out, an IPv6 address in brackets. None for a URL without a host.
std::optional<std::string> webOriginOf(std::string_view url);

}  // namespace quillora
