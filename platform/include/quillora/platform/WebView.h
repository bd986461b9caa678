#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillora/platform/Desktop.h"

namespace quillora {

class WebView;

// A string the page posted that is too large to copy out in one go without
// holding the main loop: it stays in the page's value and is read in slices.
// Main thread only.
class PageString {
public:
    virtual ~PageString() = default;
    // In UTF-16 code units, as the page's `length`.
    virtual std::size_t length() const = 0;
    // Code units [offset, offset + count) as UTF-8; none when the range is out
    // of bounds or the page's engine could not read it. A surrogate without its
    // pair in the slice (also one cut by its ends) is left out or read as
    // U+FFFD: either way the bytes are not one per code unit.
    virtual std::optional<std::string> slice(std::size_t offset, std::size_t count) = 0;
    // Whether the whole string is well-formed UTF-16.
    virtual bool isWellFormed() = 0;
};

// Which document the top frame shows. It changes with every document the top
// frame commits, and not for navigations within a document (history.pushState,
// a new fragment).
using DocumentToken = std::uint64_t;

// What the page posted on a channel, converted from the page's value: objects
// become JSON objects; strings, numbers, booleans, arrays and null keep their kind.
struct ScriptMessage {
    std::string name;
    nlohmann::json body;
    // Members of an object body that are strings too large to convert on
    // arrival; they are left out of `body`.
    std::map<std::string, std::shared_ptr<PageString>> largeStrings = {};
    // The document that posted it: its answer goes to that document or nowhere.
    DocumentToken document = 0;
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
    // Runs the script only in `document`, and only while it is a document of
    // the trusted origin; otherwise drops it. For answers to a message.
    virtual void evaluateJavaScriptInDocument(const std::string& script,
                                              DocumentToken document) = 0;
    // Shows `html` as a document of `baseURL` (about:blank when none).
    virtual void loadHTMLString(const std::string& html,
                                const std::optional<std::string>& baseURL) = 0;
    virtual void setUIDelegate(std::weak_ptr<UIDelegate> delegate) = 0;
    virtual void setInspectable(bool inspectable) = 0;
};

}  // namespace quillora
