#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillora {

// Bytes of Base64 text that pending imports and uploads may hold at once before
// further ones are refused. A minute of 1080p video is about 100 MiB of text:
// this lets two such clips wait their turn, while a page that floods the panel
// cannot make it hold more than this and one message (a larger text still goes
// through when nothing else is held).
inline constexpr std::size_t kPendingTextBudget = std::size_t{256} << 20;

// Build-time values; nothing changes them at run time. Tests construct their own.
struct Settings {
    std::string vendorApexHost;
    std::string vendorWebHost;
    std::string vendorAuthHost;
    std::string panelOriginURL;
    std::string uploadStorageHost;
    std::size_t pendingTextBudget = kPendingTextBudget;

    // The values this build was configured with.
    static const Settings& build();

    // Membership in the vendor's three hosts (the allowed link and token hosts):
    // exact equality of whole lower-case names, no sub-domains.
    bool isVendorHost(std::string_view host) const {
        return host == vendorApexHost || host == vendorWebHost || host == vendorAuthHost;
    }
};

}  // namespace quillora
