#pragma once

#include <set>
#include <string>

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

    // The vendor's three hosts, lower case: the allowed link and token hosts.
    std::set<std::string> vendorHosts() const {
        return {vendorApexHost, vendorWebHost, vendorAuthHost};
    }
};

}  // namespace quillora
