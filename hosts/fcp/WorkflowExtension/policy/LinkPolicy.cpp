/*
 * Checks a link against the vendor's hosts first and only then spends a token from a bucket that
 * refills with time.
 */
#include "WorkflowExtension/policy/LinkPolicy.h"

#include <algorithm>

#include "WorkflowExtension/policy/HttpsURL.h"

namespace quillora {

std::optional<std::string> LinkPolicy::allowedURL(std::string_view text, const Settings& settings) {
    auto url = parseHttpsURL(text);
    if (!url || url->hasUserInfo() || !settings.isVendorHost(url->host)) return std::nullopt;
    return url->parts.string();
}

std::optional<std::string> LinkPolicy::decide(std::string_view url, double now) {
    auto allowed = allowedURL(url, settings_);
    if (!allowed) return std::nullopt;
    const double elapsed = now > tokensAt_ ? now - tokensAt_ : 0;
    // From 0 tokens, half a second gives back 1, and ten idle seconds give 4, not 20.
    tokens_ = std::min(burst, tokens_ + elapsed * perSecond);
    tokensAt_ = now;
    if (tokens_ < 1) return std::nullopt;
    tokens_ -= 1;
    return allowed;
}

}  // namespace quillora
