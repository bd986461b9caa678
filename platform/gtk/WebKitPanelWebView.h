#pragma once

#include <webkit/webkit.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GLibPtr.h"
#include "GtkWidgetHandle.h"
#include "quillora/platform/TransfersUnderWay.h"
#include "quillora/platform/WebView.h"

namespace quillora::gtk {

// The panel's web view on WebKitGTK 6.0. Messages reach a channel's handler
// only when the top frame posted them from a document of the trusted origin
// (see PanelBridgeScripts.h); everything else is dropped without a trace.
// Answers go only to the document that asked. The view never downloads.
// Script dialogs are answered without being shown, failed loads show no error
// page, and the top document never becomes a local file.
class WebKitPanelWebView final : public WebView, public HasGtkWidget {
  public:
    explicit WebKitPanelWebView(const WebViewConfiguration& configuration);
    ~WebKitPanelWebView() override;
    WebKitPanelWebView(const WebKitPanelWebView&) = delete;
    WebKitPanelWebView& operator=(const WebKitPanelWebView&) = delete;

    void evaluateJavaScript(const std::string& script) override;
    void evaluateJavaScriptInDocument(const std::string& script, DocumentToken document) override;
    void loadHTMLString(const std::string& html,
                        const std::optional<std::string>& baseURL) override;
    void setUIDelegate(std::weak_ptr<UIDelegate> delegate) override;
    void setInspectable(bool inspectable) override;
    void setWebContentProcessTerminationHandler(std::function<void()> handler) override;

    GtkWidget* gtkWidget() const override { return GTK_WIDGET(view_.get()); }
    WebKitWebView* webKitWebView() const { return view_.get(); }

  private:
    struct Channel;

    static void onScriptMessage(WebKitUserContentManager* manager, JSCValue* value,
                                Channel* channel);
    static gboolean onRunFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request,
                                     WebKitPanelWebView* self);
    static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, WebKitPanelWebView* self);
    static gboolean onUserMessage(WebKitWebView* view, WebKitUserMessage* message,
                                  WebKitPanelWebView* self);
    static void onWebProcessTerminated(WebKitWebView* view,
                                       WebKitWebProcessTerminationReason reason,
                                       WebKitPanelWebView* self);
    static void onDownloadStarted(WebKitNetworkSession* session, WebKitDownload* download,
                                  WebKitPanelWebView* self);
    static gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data);
    static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
    static gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri,
                                 GError* error, gpointer data);
    void deliver(Channel& channel, JSCValue* value);
    // A large text's message from the web process extension, or its progress.
    void deliverLargeText(WebKitUserMessage* message);
    void reportLargeTextProgress(WebKitUserMessage* message);
    // A transfer pipe's read end, with the message it carries media for.
    void deliverTransfer(WebKitUserMessage* message);
    // Where a large text's envelope goes: the channel's handler, and the body
    // without the text's member, named in `member`.
    struct LargeTextTarget {
        std::string channel;
        std::shared_ptr<ScriptMessageHandler> handler;
        nlohmann::json body;
        std::string member;
    };
    // The target of an envelope the relay wrote, when the document is one of
    // the trusted origin and the envelope is ours and may carry a large text.
    std::optional<LargeTextTarget> largeTextTarget(const char* envelope, bool data = false);
    bool documentHasTrustedOrigin() const;
    // Nothing of the transfers under way will come: their progress ends.
    void abandonTransfers();

    GObjectPtr<WebKitWebView> view_;
    std::optional<std::string> trustedOrigin_;
    std::vector<std::unique_ptr<Channel>> channels_;
    std::weak_ptr<UIDelegate> uiDelegate_;
    std::function<void()> terminationHandler_;
    // Bumped when the top frame commits a new document.
    DocumentToken document_ = 0;
    // Large transfers of the current document, by the extension's ids.
    TransfersUnderWay<DocumentToken> transfers_;
    std::vector<SignalConnection> connections_;
};

}  // namespace quillora::gtk
