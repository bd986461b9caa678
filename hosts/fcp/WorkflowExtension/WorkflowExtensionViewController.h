#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "WorkflowExtension/MediaTrayView.h"
#include "WorkflowExtension/PendingTextBudget.h"
#include "WorkflowExtension/PostedText.h"
#include "WorkflowExtension/Settings.h"
#include "WorkflowExtension/bridge/PageAnswer.h"
#include "WorkflowExtension/bridge/ReplyTo.h"
#include "WorkflowExtension/media/ImportStaging.h"
#include "WorkflowExtension/policy/LinkPolicy.h"
#include "WorkflowExtension/session/AuthSession.h"
#include "WorkflowExtension/upload/SignedUpload.h"
#include "quillora/platform/Platform.h"
#include "quillora/platform/ViewController.h"
#include "quillora/platform/WebView.h"

namespace quillora {

// The panel's principal controller: builds the web view above the media tray,
// routes the page's messages on the "quillora" channel and answers them.
// Everything here runs on the main thread unless a comment says otherwise.
class WorkflowExtensionViewController final
    : public ViewController,
      public ScriptMessageHandler,
      public UIDelegate,
      public std::enable_shared_from_this<WorkflowExtensionViewController> {
  public:
    static constexpr std::string_view className = "WorkflowExtensionViewController";
    static constexpr std::string_view channelName = "quillora";
    static constexpr int rootWidth = 600;
    static constexpr int rootHeight = 760;
    static constexpr int trayHeight = 56;
    // Code units of a page's string read in one turn of the main loop.
    static constexpr std::size_t importSliceLength = ImportStaging::sliceLength;
    // Shown in the panel, once, when no keyring service can be reached.
    static constexpr std::string_view keychainUnreachableNotice =
        "Your sign-in can't be remembered on this computer: no keyring service is running "
        "to keep it. You will have to sign in again each time you open Quillora.";

    using Body = nlohmann::json;

    struct MessageType {
        std::string_view type;
        // Every member that the router and the handler read besides "type":
        // nothing else of a body is ever converted.
        std::vector<std::string_view> members;
        // The member the handler reads from the page in slices when it is
        // large; none: anything large is read whole.
        std::string_view pageTextMember = {};
        // The member whose Base64 text, when large, the page's own process may
        // check and decode; the handler then gets the bytes instead.
        std::string_view decodedTextMember = {};
        // The member through which the page may hand its media over as bytes
        // instead (see IncomingTransfer). A message has that member or the
        // text, not both.
        std::string_view dataMember = {};
        // The handler holds the page's text until it answers; while the
        // pending text is at its budget the message is refused at once.
        void (*refuseOverBudget)(WorkflowExtensionViewController&, const ReplyTo&) = nullptr;
        void (*handle)(WorkflowExtensionViewController&, Body, PostedText, DocumentToken) = nullptr;
        // Where the page's process reports its decoding of `decodedTextMember`;
        // none: nobody follows it.
        void (*largeTextProgress)(WorkflowExtensionViewController&, MessageBody& envelope,
                                  std::uint64_t decoded, std::uint64_t total) = nullptr;
    };
    // The message types in the order they are matched, each with its handler.
    static const std::vector<MessageType>& messageTypes();
    // The entry for a message's "type"; none for a type nobody handles.
    static const MessageType* messageTypeNamed(std::string_view type);

    // A controller for a view description (none here) and the bundle. Use
    // `create`, which makes sure the controller is destroyed on the main thread.
    WorkflowExtensionViewController(std::optional<std::string> nibName,
                                    std::optional<Bundle> bundle, PlatformServices services,
                                    Settings settings = Settings::build());
    ~WorkflowExtensionViewController() override;

    static std::shared_ptr<WorkflowExtensionViewController> create(
        std::optional<std::string> nibName, std::optional<Bundle> bundle, PlatformServices services,
        Settings settings = Settings::build());
    // init(coder:): the same initial state; none when the archive names no bundle.
    static std::shared_ptr<WorkflowExtensionViewController> createWithCoder(
        const Coder& coder, PlatformServices services, Settings settings = Settings::build());
    // Makes the class known to the runtime by its plain name.
    static void registerClass(ViewControllerRegistry& registry, PlatformServices services,
                              Settings settings = Settings::build());

    void loadView() override;
    void viewDidLoad() override;
    void runOpenPanel(WebView& webView, const OpenPanelParameters& parameters,
                      FileChooserCompletion completionHandler) override;
    // The router.
    void userContentController(ScriptMessage message) override;
    // A large text being decoded by the page's process: routed as its message
    // will be, to the handler that follows it.
    void largeTextProgress(const ScriptMessage& message, std::uint64_t decoded,
                           std::uint64_t total) override;
    void largeTextsAbandoned() override { staging_->largeTextsAbandoned(); }

    // The page's process ended: the page is loaded again as at the start, unless
    // it ended within `pageRestartWindow` seconds of the last time; then the
    // user is told and offered to load it again, so a page that crashes at
    // once does not crash over and over.
    void webViewWebContentProcessDidTerminate();
    static constexpr double pageRestartWindow = 30;
    static constexpr std::string_view pageStoppedNotice =
        "The Quillora page stopped unexpectedly, again. Your imported media are kept.";
    static constexpr std::string_view reloadButtonTitle = "Reload";

    // Validators: pure, none / false means refused.
    static std::optional<std::string> safeExternalURL(
        std::string_view text, const Settings& settings = Settings::build()) {
        return LinkPolicy::allowedURL(text, settings);
    }
    static bool isAllowedTokenEndpoint(std::string_view text,
                                       const Settings& settings = Settings::build()) {
        return AuthSession::isAllowedTokenEndpoint(text, settings);
    }
    static std::optional<std::string> safeUploadURL(std::string_view text,
                                                    const Settings& settings = Settings::build()) {
        return SignedUpload::safeUploadURL(text, settings);
    }
    static std::optional<std::string> safeMediaName(std::string_view proposed) {
        return ImportStaging::safeMediaName(proposed);
    }

    WebView* webView() const { return webView_.get(); }
    MediaTrayView& mediaTray() { return *mediaTray_; }
    const std::optional<std::string>& panelBaseURL() const { return panelBaseURL_; }
    std::int64_t authGeneration() const { return auth_->authGeneration(); }
    const Settings& settings() const { return settings_; }

    // The page's acknowledgement scripts, exactly as evaluated (see PageAnswer).
    static std::string importAckScript(std::string_view ackId, bool success);
    static std::string uploadAckScript(std::string_view ackId, bool ok, std::int64_t status);
    static std::optional<std::string> authAckScript(std::string_view ackId, bool ok,
                                                    std::string_view json);

  private:
    // The one way an answer reaches the page: its script, evaluated in the
    // document that asked, in a later turn of the main loop. Any thread.
    void reply(const ReplyTo& to, const PageAnswer& answer);
    void loadPanel();
    // The page again, after its process ended: the notice, if any, goes.
    void reloadPanel();
    void openExternal(const Body& body);

    // session/
    void handleAuthSave(Body body, DocumentToken document) {
        auth_->save(std::move(body), document);
    }
    void handleAuthRefresh(Body body, DocumentToken document) {
        auth_->refresh(std::move(body), document);
    }
    void signOut(Body body, DocumentToken document) { auth_->signOut(std::move(body), document); }
    // Tells the user, the first time only, that the session cannot be kept.
    void tellKeychainUnreachable();

    // media/
    // `pageText`: the Base64 text when it is still in the page.
    void stageImportedMedia(Body body, PostedText text, DocumentToken document) {
        staging_->stage(std::move(body), std::move(text), document);
    }

    // upload/
    void performUploadPut(Body& body, PostedText text, DocumentToken document) {
        upload_->put(body, std::move(text), document);
    }

    // Whether pending imports and uploads already hold as much text as they may;
    // a message that comes then is answered at once with its handler's failure.
    bool overTextBudget() const { return textBudget_->full(); }

    PlatformServices services_;
    const Settings settings_;
    // The subsystems: each made by its `create`, owned here alone, answering
    // on the main thread through the callback it was made with, and told to
    // stop answering when the controller goes (see ARCHITECTURE.md).
    const std::shared_ptr<PendingTextBudget> textBudget_;
    const std::shared_ptr<AuthSession> auth_;
    const std::shared_ptr<SignedUpload> upload_;
    const std::shared_ptr<ImportStaging> staging_;
    LinkPolicy links_;
    // When the page's process last ended, on the platform clock.
    std::optional<double> pageEndedAt_;

    // What the page and the user see.
    std::unique_ptr<WebView> webView_;
    std::unique_ptr<MediaTrayView> mediaTray_;
    std::optional<std::string> panelBaseURL_;
};

}  // namespace quillora
