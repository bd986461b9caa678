#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillora/platform/Desktop.h"

namespace quillora {

class WebView;

// What the page posted on a channel, converted from the page's value: objects
// become JSON objects; strings, numbers, booleans, arrays and null keep their kind.
struct ScriptMessage {
    std::string name;
    nlohmann::json body;
};

class ScriptMessageHandler {
public:
    virtual ~ScriptMessageHandler() = default;
    // By value: bodies can be large, and handlers move what they keep.
    virtual void userContentController(ScriptMessage message) = 0;
};

struct OpenPanelParameters {
    bool allowsMultipleSelection = false;
};

class UIDelegate {
public:
    virtual ~UIDelegate() = default;
    // Called on the main thread when the page's file input asks for files. The
    // completion must be called exactly once: file URIs, or none to cancel.
    virtual void runOpenPanel(WebView& webView, const OpenPanelParameters& parameters,
                              FileChooserCompletion completionHandler) = 0;
};

struct ScriptMessageHandlerRegistration {
    std::string name;
    // Held weakly: the controller owns the web view, and a strong reference back
    // would keep both alive for ever.
    std::weak_ptr<ScriptMessageHandler> handler;
};

struct WebViewConfiguration {
    std::vector<ScriptMessageHandlerRegistration> scriptMessageHandlers;
    // Messages are delivered only when the top frame posted them from a document
    // of exactly this origin (scheme://host[:port]); none accepts nothing.
    std::optional<std::string> trustedMessageOrigin;
};

class WebView {
public:
    virtual ~WebView() = default;
    // Runs the script in the page; the result and any script error are ignored.
    virtual void evaluateJavaScript(const std::string& script) = 0;
    // Shows `html` as a document of `baseURL` (about:blank when none).
    virtual void loadHTMLString(const std::string& html,
                                const std::optional<std::string>& baseURL) = 0;
    virtual void setUIDelegate(std::weak_ptr<UIDelegate> delegate) = 0;
    virtual void setInspectable(bool inspectable) = 0;
};

}  // namespace quillora
