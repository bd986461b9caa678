#include "WebKitPanelWebView.h"

#include <gio/gunixfdlist.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "JSCValueConversion.h"
#include "PanelBridgeScripts.h"
#include "quillora/platform/LargeTransfer.h"
#include "quillora/platform/SealedMemory.h"
#include "quillora/platform/TransferPipe.h"
#include "quillora/platform/URLComponents.h"

namespace quillora::gtk {

struct WebKitPanelWebView::Channel {
    WebKitPanelWebView* owner = nullptr;
    std::string name;
    std::weak_ptr<ScriptMessageHandler> handler;
    std::map<std::string, std::string> largeTextMembers;
    std::map<std::string, std::string> dataMembers;
    SignalConnection connection;
};

namespace {

// Answers one file-chooser request exactly once; a request that is dropped
// unanswered is cancelled, so the page's input never waits for ever.
class FileChooserAnswer {
  public:
    explicit FileChooserAnswer(WebKitFileChooserRequest* request)
        : request_(GObjectPtr<WebKitFileChooserRequest>::retain(request)) {}
    FileChooserAnswer(const FileChooserAnswer&) = delete;
    FileChooserAnswer& operator=(const FileChooserAnswer&) = delete;
    ~FileChooserAnswer() {
        if (request_) webkit_file_chooser_request_cancel(request_.get());
    }

    void answer(const std::optional<std::vector<std::string>>& uris) {
        auto request = std::move(request_);
        if (!request) return;
        std::vector<GCharPtr> paths;
        if (uris) {
            for (const auto& uri : *uris) {
                GCharPtr path(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
                if (path) paths.push_back(std::move(path));
            }
        }
        if (paths.empty()) {
            webkit_file_chooser_request_cancel(request.get());
            return;
        }
        std::vector<const gchar*> list;
        for (const auto& path : paths) list.push_back(path.get());
        list.push_back(nullptr);
        webkit_file_chooser_request_select_files(request.get(), list.data());
    }

  private:
    GObjectPtr<WebKitFileChooserRequest> request_;
};

// Cancelled downloads still ask for a destination when the network process was
// quicker than the cancellation; they get none, so no file is ever created.
gboolean refuseDestination(WebKitDownload* download, gchar*, gpointer) {
    webkit_download_cancel(download);
    return TRUE;
}

}  // namespace

WebKitPanelWebView::WebKitPanelWebView(const WebViewConfiguration& configuration)
    : view_(GObjectPtr<WebKitWebView>::adopt(
          WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new())))) {
    if (configuration.trustedMessageOrigin)
        trustedOrigin_ = webOriginOf(*configuration.trustedMessageOrigin);

    connections_.push_back(connect(view_.get(), "run-file-chooser", onRunFileChooser, this));
    connections_.push_back(connect(view_.get(), "load-changed", onLoadChanged, this));
    // The session may be shared with other views; its settings stay as they are.
    connections_.push_back(connect(webkit_web_view_get_network_session(view_.get()),
                                   "download-started", onDownloadStarted, this));
    // The page was written for a view that shows no script dialogs and no
    // error pages, and that a file dropped on it never replaces.
    connections_.push_back(connect(view_.get(), "script-dialog", onScriptDialog));
    connections_.push_back(connect(view_.get(), "decide-policy", onDecidePolicy));
    connections_.push_back(connect(view_.get(), "load-failed", onLoadFailed));
    // Large texts decoded by the web process extension, when it is loaded.
    connections_.push_back(connect(view_.get(), "user-message-received", onUserMessage, this));
    connections_.push_back(
        connect(view_.get(), "web-process-terminated", onWebProcessTerminated, this));

    // With no trusted origin nothing is registered: the page sees no bridge.
    if (!trustedOrigin_ || configuration.scriptMessageHandlers.empty()) return;

    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_.get());
    std::vector<BridgeChannel> bridged;
    for (const auto& registration : configuration.scriptMessageHandlers) {
        auto channel = std::make_unique<Channel>();
        channel->owner = this;
        channel->name = registration.name;
        channel->handler = registration.handler;
        channel->largeTextMembers = registration.largeTextMembers;
        channel->dataMembers = registration.dataMembers;
        // Connected before registering, as WebKit advises, so no message slips by.
        const std::string signal = "script-message-received::" + registration.name;
        channel->connection = connect(manager, signal.c_str(), onScriptMessage, channel.get());
        if (!webkit_user_content_manager_register_script_message_handler(
                manager, registration.name.c_str(), kBridgeWorldName)) {
            continue;
        }
        bridged.push_back(bridgeChannelOf(registration));
        channels_.push_back(std::move(channel));
    }

    GCharPtr nonce(g_uuid_string_random());
    const auto scripts = makePanelBridgeScripts(bridged, *trustedOrigin_,
                                                std::string("quillora-bridge-") + nonce.get());
    g_autoptr(WebKitUserScript) shim =
        webkit_user_script_new(scripts.pageWorldShim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    g_autoptr(WebKitUserScript) relay = webkit_user_script_new_for_world(
        scripts.isolatedWorldRelay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorldName, nullptr, nullptr);
    // The relay first, so its listener exists before the page can post.
    webkit_user_content_manager_add_script(manager, relay);
    webkit_user_content_manager_add_script(manager, shim);
}

WebKitPanelWebView::~WebKitPanelWebView() {
    connections_.clear();
    for (auto& channel : channels_) channel->connection.disconnect();
}

void WebKitPanelWebView::evaluateJavaScript(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_.get(), script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void WebKitPanelWebView::evaluateJavaScriptInDocument(const std::string& script,
                                                      DocumentToken document) {
    if (document != document_ || !trustedOrigin_) return;
    // This process learns of a new document only after the web process has
    // committed it, and a script sent in between runs in the new one. The page
    // cannot change its own location.origin, so the script checks it there.
    const std::string origin = nlohmann::json(*trustedOrigin_)
                                   .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    evaluateJavaScript("if (location.origin === " + origin + ") {\n" + script + "\n}");
}

void WebKitPanelWebView::loadHTMLString(const std::string& html,
                                        const std::optional<std::string>& baseURL) {
    webkit_web_view_load_html(view_.get(), html.c_str(), baseURL ? baseURL->c_str() : nullptr);
}

void WebKitPanelWebView::setUIDelegate(std::weak_ptr<UIDelegate> delegate) {
    uiDelegate_ = std::move(delegate);
}

void WebKitPanelWebView::setWebContentProcessTerminationHandler(std::function<void()> handler) {
    terminationHandler_ = std::move(handler);
}

void WebKitPanelWebView::setInspectable(bool inspectable) {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_.get()),
                                                inspectable);
}

void WebKitPanelWebView::onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                         Channel* channel) {
    channel->owner->deliver(*channel, value);
}

void WebKitPanelWebView::deliver(Channel& channel, JSCValue* value) {
    auto handler = channel.handler.lock();
    if (!handler) return;
    // The relay has checked the origin already; the web view's own idea of its
    // document is a second opinion that costs nothing.
    if (!documentHasTrustedOrigin()) return;
    try {
        // Converted only as far as the handler reads it.
        handler->userContentController(
            ScriptMessage{channel.name, messageBodyFromJSCValue(value), document_});
    } catch (...) {
        // Nothing may unwind into WebKit's signal emission.
    }
}

gboolean WebKitPanelWebView::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    // Answered at once, with nothing shown: an alert as if dismissed, a confirm
    // as cancelled, a prompt with null. A page that asks before it is left is
    // left, as a view with no one to ask does.
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
            break;
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
            break;
        case WEBKIT_SCRIPT_DIALOG_ALERT:
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            break;
    }
    return TRUE;
}

gboolean WebKitPanelWebView::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    GCharPtr scheme(uri ? g_uri_parse_scheme(uri) : nullptr);
    // A file dropped on the page, or any other way to a local file: the page
    // and its session would be gone. Everything else keeps WebKit's default.
    if (scheme && g_ascii_strcasecmp(scheme.get(), "file") == 0) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

gboolean WebKitPanelWebView::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*,
                                          gpointer) {
    // No error page over the page: a navigation that cannot be shown (mailto:,
    // an unknown scheme, a failed request) leaves the page it was leaving.
    return TRUE;
}

bool WebKitPanelWebView::documentHasTrustedOrigin() const {
    const char* uri = webkit_web_view_get_uri(view_.get());
    if (!uri || !trustedOrigin_) return false;
    return webOriginOf(uri) == trustedOrigin_;
}

void WebKitPanelWebView::onLoadChanged(WebKitWebView*, WebKitLoadEvent event,
                                       WebKitPanelWebView* self) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    ++self->document_;
    // The new document may live in another web process, whose ids start over.
    self->abandonTransfers();
}

void WebKitPanelWebView::abandonTransfers() {
    if (!transfers_.clear()) return;
    for (auto& channel : channels_) {
        if (auto handler = channel->handler.lock()) {
            try {
                handler->largeTextsAbandoned();
            } catch (...) {
            }
        }
    }
}

void WebKitPanelWebView::onDownloadStarted(WebKitNetworkSession*, WebKitDownload* download,
                                           WebKitPanelWebView* self) {
    // Nothing the page starts may create, replace or remove a user's file: every
    // download of this view (of any frame) is cancelled before it has a
    // destination, and so is one that no view claims.
    WebKitWebView* owner = webkit_download_get_web_view(download);
    if (owner && owner != self->view_.get()) return;
    connect(download, "decide-destination", refuseDestination).release();
    webkit_download_cancel(download);
}

gboolean WebKitPanelWebView::onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request,
                                              WebKitPanelWebView* self) {
    auto delegate = self->uiDelegate_.lock();
    if (!delegate) return FALSE;
    OpenPanelParameters parameters;
    parameters.allowsMultipleSelection = webkit_file_chooser_request_get_select_multiple(request);
    auto answer = std::make_shared<FileChooserAnswer>(request);
    try {
        delegate->runOpenPanel(
            *self, parameters,
            [answer](std::optional<std::vector<std::string>> uris) { answer->answer(uris); });
    } catch (...) {
        answer->answer(std::nullopt);
    }
    return TRUE;
}

gboolean WebKitPanelWebView::onUserMessage(WebKitWebView*, WebKitUserMessage* message,
                                           WebKitPanelWebView* self) {
    const std::string_view name = webkit_user_message_get_name(message);
    try {
        if (name == kLargeTransferMessage) {
            self->deliverLargeText(message);
            return TRUE;
        }
        if (name == kLargeTransferProgressMessage) {
            self->reportLargeTextProgress(message);
            return TRUE;
        }
        if (name == kTransferOpenMessage) {
            self->deliverTransfer(message);
            return TRUE;
        }
    } catch (...) {
        // Nothing may unwind into WebKit's signal emission.
    }
    return FALSE;
}

void WebKitPanelWebView::onWebProcessTerminated(WebKitWebView*,
                                                WebKitWebProcessTerminationReason reason,
                                                WebKitPanelWebView* self) {
    // Told to whoever reads the log: a page that keeps crashing or running out
    // of memory is something a user or packager can report. The reason only;
    // an end the panel asked for is no news.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        const char* why =
            reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded-memory-limit";
        g_log_structured(G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "CODE_FILE", __FILE__, "CODE_LINE",
                         G_STRINGIFY(__LINE__), "CODE_FUNC", G_STRFUNC, "QUILLORA_WEB_PROCESS_END",
                         why, "MESSAGE", "The page's web process ended (%s)", why);
    }
    // The document died with its process: nothing meant for it goes to the
    // next one.
    ++self->document_;
    self->abandonTransfers();
    if (auto handler = self->terminationHandler_) {
        try {
            handler();
        } catch (...) {
        }
    }
}

std::optional<WebKitPanelWebView::LargeTextTarget> WebKitPanelWebView::largeTextTarget(
    const char* json, bool data) {
    // As for any message: only the top frame's document of the trusted origin.
    if (!json || !documentHasTrustedOrigin()) return std::nullopt;
    // Written by our relay from primitives only; anything else is not ours.
    auto envelope = nlohmann::json::parse(json, nullptr, false);
    if (!envelope.is_object() || !envelope.contains("channel") ||
        !envelope["channel"].is_string() || !envelope.contains("body") ||
        !envelope["body"].is_object())
        return std::nullopt;
    LargeTextTarget target{
        envelope["channel"].get<std::string>(), nullptr, std::move(envelope["body"]), {}};
    const auto type = target.body.find("type");
    if (type == target.body.end() || !type->is_string()) return std::nullopt;
    for (auto& channel : channels_) {
        if (channel->name != target.channel) continue;
        const auto& members = data ? channel->dataMembers : channel->largeTextMembers;
        const auto large = members.find(type->get<std::string>());
        if (large == members.end()) return std::nullopt;
        target.handler = channel->handler.lock();
        if (!target.handler) return std::nullopt;
        target.member = large->second;
        target.body.erase(target.member);
        return target;
    }
    return std::nullopt;
}

void WebKitPanelWebView::deliverLargeText(WebKitUserMessage* message) {
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(stut)"))) return;
    guint64 id = 0, size = 0;
    const char* envelope = nullptr;
    guint32 status = 0;
    g_variant_get(parameters, "(&stut)", &envelope, &id, &status, &size);
    // Only a transfer that started in this document: its answer goes there.
    const auto started = transfers_.end(id);
    if (!started || *started != document_) return;
    auto target = largeTextTarget(envelope);
    if (!target) return;

    auto text = std::make_shared<DecodedText>();
    switch (static_cast<LargeTransferStatus>(status)) {
        case LargeTransferStatus::decoded: {
            GUnixFDList* descriptors = webkit_user_message_get_fd_list(message);
            if (!descriptors || g_unix_fd_list_get_length(descriptors) != 1) {
                g_warning("A large text came without its memory");
                break;
            }
            // A duplicate of our own, closed with the text.
            FileDescriptor memory(g_unix_fd_list_get(descriptors, 0, nullptr));
            if (const auto sealed = checkSealedMemory(memory.get(), size); !sealed) {
                g_warning("A large text's memory was refused: %s", sealed.error().message.c_str());
                break;
            }
            text->outcome = {};
            text->memory = std::move(memory);
            text->size = size;
            break;
        }
        case LargeTransferStatus::invalidText:
            text->outcome = Error{ErrorCode::invalidInput, "the text is not valid Base64"};
            break;
        default:
            break;
    }
    target->handler->userContentController(ScriptMessage{
        target->channel,
        MessageBody::fromJSON(std::move(target->body), {}, {{target->member, std::move(text)}}),
        document_});
}

void WebKitPanelWebView::deliverTransfer(WebKitUserMessage* message) {
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(stt)"))) return;
    guint64 id = 0, size = 0;
    const char* envelope = nullptr;
    g_variant_get(parameters, "(&stt)", &envelope, &id, &size);
    auto target = largeTextTarget(envelope, true);
    GUnixFDList* descriptors = webkit_user_message_get_fd_list(message);
    // The pipe is closed unread when the message is not one to deliver: its
    // writer hears at once that nobody takes the bytes.
    if (!target || !descriptors || g_unix_fd_list_get_length(descriptors) != 1) return;
    auto transfer = std::make_shared<IncomingTransfer>();
    transfer->pipe = FileDescriptor(g_unix_fd_list_get(descriptors, 0, nullptr));
    // Only a pipe: anything else could block the reader or be read by others.
    struct stat status {};
    if (!transfer->pipe || fstat(transfer->pipe.get(), &status) != 0 || !S_ISFIFO(status.st_mode))
        return;
    if (size != kTransferSizeUnknown) transfer->size = size;
    target->handler->userContentController(
        ScriptMessage{target->channel,
                      MessageBody::fromJSON(std::move(target->body), {}, {},
                                            {{target->member, std::move(transfer)}}),
                      document_});
}

void WebKitPanelWebView::reportLargeTextProgress(WebKitUserMessage* message) {
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sttt)"))) return;
    guint64 id = 0, decoded = 0, total = 0;
    const char* envelope = nullptr;
    g_variant_get(parameters, "(&sttt)", &envelope, &id, &decoded, &total);
    auto target = largeTextTarget(envelope);
    if (!target) return;
    // A transfer's first progress starts it; any other counts only while it
    // is under way, and only forward.
    const bool believed = decoded == 0 ? transfers_.start(id, total, document_)
                                       : transfers_.progress(id, decoded, total);
    if (!believed) return;
    target->handler->largeTextProgress(
        ScriptMessage{target->channel, MessageBody::fromJSON(std::move(target->body)), document_},
        decoded, total);
}

}  // namespace quillora::gtk
