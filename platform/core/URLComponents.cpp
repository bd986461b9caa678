/*
 * Splits a URL reference into its parts, joins them again and derives a web origin. Parsing takes
 * the scheme off the front, then the fragment and the query off the back, then the authority, and
 * what remains is the path. Each part is checked against its own character set, and one bad
 * character refuses the whole text. Parts are kept as written, without decoding or lower-casing,
 * so joining them gives the same text back; only the origin is normalized.
 */
#include "quillora/platform/URLComponents.h"

#include <algorithm>

namespace quillora {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// True when every character is allowed by `extra` or is unreserved, a sub-delim
// or part of a well-formed percent escape.
template <typename Extra>
bool allowed(std::string_view text, Extra extra) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both hex digits must lie within the text: "%4" is refused, while "%41" passes and is
            // skipped as a unit.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (!isUnreserved(c) && !isSubDelim(c) && !extra(c)) return false;
    }
    return true;
}

// This and the two functions below name only what a part allows beyond the common set in
// `allowed`.
bool isPchar(char c) { return c == ':' || c == '@'; }
bool isPathChar(char c) { return isPchar(c) || c == '/'; }
bool isQueryChar(char c) { return isPchar(c) || c == '/' || c == '?'; }

// Takes the text between the brackets, without them.
bool validIPLiteral(std::string_view inner) {
    // IPv6address or IPvFuture, by character class; the rest is the resolver's.
    if (inner.empty()) return false;
    if (inner[0] == 'v' || inner[0] == 'V') {
        auto dot = inner.find('.');
        // The dot must be at index 2 or later, so at least one hex digit stands between the "v"
        // and the dot, as in "v1.a".
        if (dot == std::string_view::npos || dot < 2) return false;
        if (!std::all_of(inner.begin() + 1, inner.begin() + static_cast<long>(dot), isHex))
            return false;
        auto rest = inner.substr(dot + 1);
        return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
            return isUnreserved(c) || isSubDelim(c) || c == ':';
        });
    }
    // The colon is required, so a dotted IPv4 address in brackets is refused.
    return std::all_of(inner.begin(), inner.end(),
                       [](char c) { return isHex(c) || c == ':' || c == '.'; }) &&
           inner.find(':') != std::string_view::npos;
}

}  // namespace

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
    URLComponents parts;
    std::string_view rest = text;

    // Scheme: letters first, up to a ':' that comes before any '/', '?' or '#'.
    const auto colon = rest.find(':');
    const auto delimiter = rest.find_first_of("/?#");
    // A colon behind a delimiter belongs to a later part: "/a:b" has no scheme.
    if (colon != std::string_view::npos &&
        (delimiter == std::string_view::npos || colon < delimiter)) {
        auto scheme = rest.substr(0, colon);
        if (scheme.empty() || !isAlpha(scheme[0])) return std::nullopt;
        for (char c : scheme) {
            if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        }
        parts.scheme = std::string(scheme);
        rest.remove_prefix(colon + 1);
    }

    // The fragment goes first because it may hold a '?': "a#b?c" has the fragment "b?c" and no
    // query. A second '#' is refused, as no fragment character.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        auto fragment = rest.substr(hash + 1);
        if (!allowed(fragment, isQueryChar)) return std::nullopt;
        parts.fragment = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        auto query = rest.substr(question + 1);
        if (!allowed(query, isQueryChar)) return std::nullopt;
        // An empty query is stored as an empty string, not as none, so "a?" keeps its question
        // mark when joined again. Fragment, port and password follow the same rule.
        parts.query = std::string(query);
        rest = rest.substr(0, question);
    }

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        // Query and fragment are already cut off, so only a slash can end the authority here.
        // Without one the authority is all that is left and the path is empty.
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

        // Splits at the first '@'. A second one stays in the host or port, where it is not
        // allowed, and so refuses the text.
        if (auto at = authority.find('@'); at != std::string_view::npos) {
            auto userinfo = authority.substr(0, at);
            if (!allowed(userinfo, [](char c) { return c == ':'; })) return std::nullopt;
            auto split = userinfo.find(':');
            // Only the first colon separates, so a password may hold more of them. Without a colon
            // the whole text is the user.
            parts.user = std::string(userinfo.substr(0, split));
            if (split != std::string_view::npos)
                parts.password = std::string(userinfo.substr(split + 1));
            authority.remove_prefix(at + 1);
        }

        std::string_view host;
        std::string_view afterHost;
        // Brackets need their own branch because the colons inside them do not start a port.
        // "[::1]:8080" gives the host "[::1]", brackets included, and the port "8080".
        if (authority.starts_with('[')) {
            auto close = authority.find(']');
            if (close == std::string_view::npos || !validIPLiteral(authority.substr(1, close - 1)))
                return std::nullopt;
            host = authority.substr(0, close + 1);
            afterHost = authority.substr(close + 1);
        } else {
            auto portColon = authority.find(':');
            host = authority.substr(0, portColon);
            afterHost = portColon == std::string_view::npos ? std::string_view{}
                                                            : authority.substr(portColon);
            if (!allowed(host, [](char) { return false; })) return std::nullopt;
        }
        if (!afterHost.empty()) {
            if (afterHost[0] != ':') return std::nullopt;
            auto port = afterHost.substr(1);
            // Five digits at most keep the conversion below from overflowing; it then refuses
            // values such as 70000.
            if (port.size() > 5 || !std::all_of(port.begin(), port.end(), isDigit))
                return std::nullopt;
            // A colon with nothing after it is accepted as an empty port; the conversion would
            // throw on it, hence the test.
            if (!port.empty() && std::stoul(std::string(port)) > 65535) return std::nullopt;
            parts.port = std::string(port);
        }
        parts.host = std::string(host);
    } else if (!parts.scheme && rest.find(':') != std::string_view::npos &&
               rest.find(':') < rest.find('/')) {
        return std::nullopt;  // a relative reference's first segment may not hold ':'
    }

    if (!allowed(rest, isPathChar)) return std::nullopt;
    parts.path = std::string(rest);
    return parts;
}

std::string URLComponents::string() const {
    std::string out;
    if (scheme) out += *scheme + ":";
    // User, password and port are written only when there is a host, and a password only when
    // there is a user.
    if (host) {
        out += "//";
        if (user) {
            out += *user;
            if (password) out += ":" + *password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + *port;
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// Changes A to Z only, whatever the locale; other bytes, including those of UTF-8 sequences, stay
// as they are.
std::string asciiLowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool isDNSNameHost(std::string_view host) {
    // Looks at characters only, so a dotted IPv4 address passes too, while an underscore, a
    // percent escape or a bracketed literal does not.
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return isAlpha(c) || isDigit(c) || c == '-' || c == '.';
    });
}

std::optional<std::string> webOriginOf(std::string_view url) {
    // Only the scheme and the authority are read: a browser leaves characters
    // such as '|' or '{' unescaped in a path or query, and they do not change
    // the origin.
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return std::nullopt;
    // The search starts behind the "//", so it finds the end of the authority and leaves path,
    // query and fragment out of the strict parse.
    const auto parts = URLComponents::parse(url.substr(0, url.find_first_of("/?#", colon + 3)));
    // An empty host, as in a file URL with three slashes, has no origin here.
    if (!parts || !parts->scheme || !parts->host || parts->host->empty()) return std::nullopt;
    const std::string scheme = asciiLowercase(*parts->scheme);
    // User and password are left out of the origin.
    std::string origin = scheme + "://" + asciiLowercase(*parts->host);
    if (parts->port && !parts->port->empty()) {
        // The parse allowed five digits at most, so this cannot throw. Going through a number also
        // drops leading zeros: "0443" becomes 443, which is the default for https and is left out,
        // while "08080" is written as 8080.
        const unsigned long port = std::stoul(*parts->port);
        const bool defaultPort =
            (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
        if (!defaultPort) origin += ":" + std::to_string(port);
    }
    return origin;
}

}  // namespace quillora
