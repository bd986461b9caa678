#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/platform/WebView.h"

namespace quillora::gtk {

// The page posts with window.webkit.messageHandlers.<channel>.postMessage(body)
// as in any WebKit, and gets what WebKit's own gives a handler without reply: a
// Promise, resolved with undefined once the message has been handled, and never
// settled for a body that cannot be posted (one holding a function or a
// symbol). Here the real handlers live in an isolated script world that the
// page cannot see: a page-world shim hands each body to that world as a DOM
// event on the top document, and a relay there forwards it only while the
// document's origin is the trusted one. Both scripts go into the top frame only,
// so frames of another origin, sandboxed frames and frames of an opaque origin
// cannot post. A frame of the trusted origin can, through parent.webkit: it can
// script its parent anyway.
struct PanelBridgeScripts {
    std::string pageWorldShim;
    std::string isolatedWorldRelay;
};

inline constexpr const char* kBridgeWorldName = "quillora-bridge";

struct BridgeChannel {
    std::string name;
    // The members passed on of an object body, by its "type"; bodies of other
    // types and kinds are not passed on. None passes every body on whole.
    std::optional<std::map<std::string, std::vector<std::string>>> membersRead;
    // By a body's "type": the member whose string, when large, goes to the web
    // process extension's function (when there is one) instead of the channel.
    std::map<std::string, std::string> largeTextMembers;
    // By a body's "type": the member whose bytes (a buffer, a Blob, a stream,
    // a Response) the page world's shim writes into a transfer pipe of the
    // web process extension (when there is one) instead of posting them.
    std::map<std::string, std::string> dataMembers = {};
};

// What the scripts need of a channel the web view registered.
BridgeChannel bridgeChannelOf(const ScriptMessageHandlerRegistration& registration);

// `eventPrefix` should be unguessable (a fresh UUID per web view) so that no
// event of the page's own collides with the bridge's.
PanelBridgeScripts makePanelBridgeScripts(const std::vector<BridgeChannel>& channels,
                                          std::string_view trustedOrigin,
                                          std::string_view eventPrefix);

}  // namespace quillora::gtk
