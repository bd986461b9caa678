#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/platform/Desktop.h"
#include "quillora/platform/Error.h"
#include "quillora/platform/Handle.h"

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
    // pair in the slice (also one cut by its ends) reads as U+FFFD, so the bytes
    // are then not one per code unit.
    virtual std::optional<std::string> slice(std::size_t offset, std::size_t count) = 0;
};

// Which document the top frame shows. It changes with every document the top
// frame commits, and not for navigations within a document (history.pushState,
// a new fragment).
using DocumentToken = std::uint64_t;

// A large Base64 text that the page's own process has already checked and
// decoded, for the web view's reader. The web view has made sure that
// `memory` is sealed memory of exactly `size` bytes.
struct DecodedText {
    // Done when the bytes are in `memory`; otherwise why not: `invalidInput`
    // when the text was not valid Base64, any other code when the bytes could
    // not be had (a failure of the panel's, not the page's).
    Result<void> outcome = Error{ErrorCode::failed, "the decoded bytes could not be had"};
    FileDescriptor memory;
    std::uint64_t size = 0;
};

// Media the page handed over as bytes, arriving through a pipe of its own
// (see TransferPipe.h): the read end, and the size the page stated (none for a
// stream of unknown length). Nothing of it has been read yet.
struct IncomingTransfer {
    FileDescriptor pipe;
    std::optional<std::uint64_t> size;
};

// One member of a posted object, as its reader gets it.
struct PageMember {
    // A string (a surrogate without its pair reads as U+FFFD), a number, a
    // boolean or null. None for an array, an object or a value that is not
    // JSON: nothing reads their content, so it is never converted.
    std::optional<nlohmann::json> value;
    // Set instead of `value` for a string too large to copy out in one go.
    std::shared_ptr<PageString> largeString;
    // Set instead of `value` for a large Base64 text decoded on the page's side
    // (only for a member its registration names in `largeTextMembers`).
    std::shared_ptr<DecodedText> decodedText = nullptr;
    // Set instead of `value` for media handed over as bytes (only for a member
    // its registration names in `dataMembers`).
    std::shared_ptr<IncomingTransfer> transfer = nullptr;
};

// What the page posted, read on demand: nothing of it is converted until a
// member is asked for, so a value that nobody reads costs nothing, whatever
// its size or kind. Main thread only.
class MessageBody {
  public:
    virtual ~MessageBody() = default;
    // Whether the page posted an object (a dictionary with string keys).
    virtual bool isObject() = 0;
    // The object's member `key`; none when it has none, it is undefined, or
    // the body is no object.
    virtual std::optional<PageMember> member(std::string_view key) = 0;

    // A body converted beforehand (tests, tools); `largeStrings` are members
    // handed over as page strings.
    static std::shared_ptr<MessageBody> fromJSON(
        nlohmann::json value, std::map<std::string, std::shared_ptr<PageString>> largeStrings = {},
        std::map<std::string, std::shared_ptr<DecodedText>> decodedTexts = {},
        std::map<std::string, std::shared_ptr<IncomingTransfer>> transfers = {});
};

// What the page posted on a channel.
struct ScriptMessage {
    std::string name;
    std::shared_ptr<MessageBody> body;
    // The document that posted it: its answer goes to that document or nowhere.
    DocumentToken document = 0;
};

class ScriptMessageHandler {
  public:
    virtual ~ScriptMessageHandler() = default;
    // Reads what it needs of the body before it returns; it may keep a member's
    // page string.
    virtual void userContentController(ScriptMessage message) = 0;
    // While the page's process decodes a large text of `message` (which holds
    // everything but that text): bytes decoded so far and in all.
    virtual void largeTextProgress(const ScriptMessage& message, std::uint64_t decoded,
                                   std::uint64_t total) {
        (void)message, (void)decoded, (void)total;
    }
    // The page's process ended: texts whose progress was reported and that were
    // not delivered will never be.
    virtual void largeTextsAbandoned() {}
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
    // The members the handler reads of an object body, by the body's "type".
    // When set, the page's side of the bridge passes on only these, and nothing
    // of a body of any other type or kind: what the handler never reads does
    // not travel to it. The handler still reads only what it needs.
    std::optional<std::map<std::string, std::vector<std::string>>> membersRead = std::nullopt;
    // By a body's "type": the member whose Base64 text, when large, the page's
    // own process may check and decode (see DecodedText) instead of sending it.
    std::map<std::string, std::string> largeTextMembers = {};
    // By a body's "type": the member whose bytes (a buffer, a Blob, a stream)
    // the page's own process may send through a transfer pipe (see
    // IncomingTransfer) instead of posting them.
    std::map<std::string, std::string> dataMembers = {};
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
    // Called on the main thread when the process that ran the page ended (a
    // crash, an out-of-memory kill): the view shows nothing live until a page
    // is loaded again, and no answer reaches the document that was shown.
    virtual void setWebContentProcessTerminationHandler(std::function<void()> handler) = 0;
};

}  // namespace quillora
