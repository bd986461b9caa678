#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "JSCValueConversion.h"

namespace quillora::gtk {

// The page posts with window.webkit.messageHandlers.<channel>.postMessage(body)
// as in any WebKit. Here the real handlers live in an isolated script world
// that the page cannot see: a page-world shim hands each body to that world as
// a DOM event on the top document, and a relay there forwards it only while the
// document's origin is the trusted one. Both scripts go into the top frame only,
// so frames of another origin, sandboxed frames and frames of an opaque origin
// cannot post. A frame of the trusted origin can, through parent.webkit: it can
// script its parent anyway.
struct PanelBridgeScripts {
    std::string pageWorldShim;
    std::string isolatedWorldRelay;
};

inline constexpr const char* kBridgeWorldName = "quillora-bridge";

// `eventPrefix` should be unguessable (a fresh UUID per web view) so that no
// event of the page's own collides with the bridge's. The relay refuses what
// the native conversion would refuse, with the same limits.
PanelBridgeScripts makePanelBridgeScripts(const std::vector<std::string>& channels,
                                          std::string_view trustedOrigin,
                                          std::string_view eventPrefix,
                                          const JSCConversionLimits& limits = {});

// The web origin of a URI as `location.origin` writes it (scheme://host[:port],
// lower case, default port left out), or none for a URI without a host.
std::optional<std::string> webOriginOf(std::string_view uri);

}  // namespace quillora::gtk
