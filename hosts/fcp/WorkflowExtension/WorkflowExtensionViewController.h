#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "WorkflowExtension/MediaTrayView.h"
#include "WorkflowExtension/Settings.h"
#include "WorkflowExtension/session/CredentialStore.h"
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
    static constexpr std::size_t importSliceLength = 1u << 20;
    // Shown in the panel, once, when no keyring service can be reached.
    static constexpr std::string_view keychainUnreachableNotice =
        "Your sign-in can't be remembered on this computer: no keyring service is running "
        "to keep it. You will have to sign in again each time you open Quillora.";

    using Body = nlohmann::json;

    // init(nibName:bundle:). Use `create`, which makes sure the controller is
    // destroyed on the main thread.
    WorkflowExtensionViewController(std::optional<std::string> nibName,
                                    std::optional<Bundle> bundle, PlatformServices services,
                                    Settings settings = Settings::build());
    ~WorkflowExtensionViewController() override;

    static std::shared_ptr<WorkflowExtensionViewController> create(
        std::optional<std::string> nibName, std::optional<Bundle> bundle,
        PlatformServices services, Settings settings = Settings::build());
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

    // Validators: pure, none / false means refused.
    static std::optional<std::string> safeExternalURL(std::string_view text,
                                                      const Settings& settings = Settings::build());
    static bool isAllowedTokenEndpoint(std::string_view text,
                                       const Settings& settings = Settings::build());
    static std::optional<std::string> safeUploadURL(std::string_view text,
                                                    const Settings& settings = Settings::build());
    static std::optional<std::string> safeMediaName(std::string_view proposed);

    WebView* webView() const { return webView_.get(); }
    MediaTrayView& mediaTray() { return *mediaTray_; }
    const std::optional<std::string>& panelBaseURL() const { return panelBaseURL_; }
    std::int64_t authGeneration() const { return authGeneration_; }
    const Settings& settings() const { return settings_; }

    // The page's acknowledgement scripts, exactly as evaluated.
    static std::string importAckScript(std::string_view ackId, bool success);
    static std::string uploadAckScript(std::string_view ackId, bool ok, std::int64_t status);
    static std::optional<std::string> authAckScript(std::string_view ackId, bool ok,
                                                    std::string_view json);

private:
    struct PendingRefresh;
    // Whether an auth task finished or waits for the keyring.
    enum class AuthStep { done, waiting };
    using AuthTask = std::function<AuthStep()>;

    void loadPanel();
    void openExternal(const Body& body);

    // session/
    // Auth messages and refresh answers are handled one at a time, in the order
    // they came: each, its keyring work included, ends before the next starts,
    // so answers keep their order and the session generation means what it did
    // when every keyring call held the main thread.
    void enqueueAuthTask(AuthTask task);
    void runAuthTasks();
    // Runs `work` on the keychain queue, then `then` with its result on the
    // main thread (unless the controller went), and ends the running auth task.
    template <typename Work, typename Then>
    AuthStep withKeychain(Work work, Then then);
    AuthStep handleAuthSave(const Body& body);
    AuthStep handleAuthRefresh(const Body& body);
    AuthStep continueAuthRefresh(const std::string& ackId, const std::optional<std::string>& stored);
    AuthStep handleRefreshAnswer(const PendingRefresh& pending, const HttpOutcome& outcome);
    AuthStep signOut(const Body& body);
    AuthStep answerAuth(std::string_view ackId, bool ok, std::string_view json);
    void ackAuth(std::string_view ackId, bool ok, std::string_view json);
    // Tells the user, the first time only, that the session cannot be kept.
    void tellKeychainUnreachable();

    // media/
    // Imports are staged one at a time, in the order they came. A text still in
    // the page is read in slices between turns of the main loop and decoded
    // and written on the import queue meanwhile.
    class LargeImport;
    struct PendingImport {
        std::string ackId;
        std::optional<std::string> safeName;  // none: refused
        long long seconds = 0;                // when it came: part of the file's name
        std::optional<std::string> text;      // the Base64 text when it came whole
        std::shared_ptr<PageString> pageText;  // or the text still in the page
        std::shared_ptr<LargeImport> reading;
    };
    void stageImportedMedia(ScriptMessage message);
    void runImports();
    // Whether the import ended now; false while a large one is under way.
    bool stageNow(PendingImport& pending);
    void finishLargeImport(bool valid, bool written, const std::filesystem::path& fileURL);
    // Invalid text is refused; valid text that could not be written beeps.
    void answerImport(const PendingImport& pending, bool valid, bool written,
                      const std::filesystem::path& fileURL);
    void refuseImport(const PendingImport& pending);
    std::filesystem::path importFolder() const;
    void ackImport(std::string_view ackId, bool success);

    // upload/
    void performUploadPut(Body& body);
    // Callable from any thread.
    void ackUpload(std::string_view ackId, bool ok, std::int64_t status);

    PlatformServices services_;
    const Settings settings_;
    CredentialStore credentials_;
    std::shared_ptr<WorkQueue> keychainQueue_;
    std::deque<AuthTask> authTasks_;
    bool authTaskWaiting_ = false;
    bool toldKeychainUnreachable_ = false;
    std::shared_ptr<WorkQueue> importQueue_;
    std::deque<std::unique_ptr<PendingImport>> imports_;
    bool importRunning_ = false;

    // Fields in the order the panel's design gives them.
    std::unique_ptr<WebView> webView_;
    std::unique_ptr<MediaTrayView> mediaTray_;
    std::optional<std::string> panelBaseURL_;
    std::int64_t authGeneration_ = 0;
};

}  // namespace quillora
