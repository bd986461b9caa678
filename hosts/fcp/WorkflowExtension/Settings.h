#pragma once

#include <string>
#include <string_view>

namespace quillora {

// Build-time values; nothing changes them at run time. Tests construct their own.
struct Settings {
    std::string vendorApexHost;
    std::string vendorWebHost;
    std::string vendorAuthHost;
    std::string panelOriginURL;
    std::string uploadStorageHost;

    // The values this build was configured with.
    static const Settings& build();

    // Membership in the vendor's three hosts (the allowed link and token hosts):
    // exact equality of whole lower-case names, no sub-domains.
    bool isVendorHost(std::string_view host) const {
        return host == vendorApexHost || host == vendorWebHost || host == vendorAuthHost;
    }
};

}  // namespace quillora
