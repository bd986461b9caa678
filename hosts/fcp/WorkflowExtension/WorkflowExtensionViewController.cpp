#include "WorkflowExtension/WorkflowExtensionViewController.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "WorkflowExtension/bridge/AckId.h"
#include "WorkflowExtension/bridge/HttpsURL.h"
#include "quillora/platform/URLComponents.h"
#include "quillora/platform/UTF8.h"

namespace quillora {
namespace {

std::optional<std::string> parsedURL(std::string_view text) {
    auto parts = URLComponents::parse(text);
    if (!parts) return std::nullopt;
    return parts->string();
}

// scheme://host[:port] as a document of that URL reports it (location.origin).
std::optional<std::string> originOf(const std::optional<std::string>& url) {
    if (!url) return std::nullopt;
    return webOriginOf(*url);
}

}  // namespace

WorkflowExtensionViewController::WorkflowExtensionViewController(std::optional<std::string> nibName,
                                                                 std::optional<Bundle> bundle,
                                                                 PlatformServices services,
                                                                 Settings settings)
    : ViewController(std::move(nibName), std::move(bundle)),
      services_(std::move(services)),
      settings_(std::move(settings)),
      credentials_(services_.secretStore),
      keychainQueue_(services_.keychainQueue
                         ? services_.keychainQueue
                         : std::make_shared<ThreadWorkQueue>("quillora-keyring")),
      importQueue_(services_.importQueue ? services_.importQueue
                                         : std::make_shared<ThreadWorkQueue>("quillora-import")),
      linkTokens_(linkBurst),
      mediaTray_(std::make_unique<MediaTrayView>(services_.views->makeMediaTrayWidget())),
      panelBaseURL_(parsedURL(settings_.panelOriginURL)) {}

WorkflowExtensionViewController::~WorkflowExtensionViewController() = default;

std::shared_ptr<WorkflowExtensionViewController> WorkflowExtensionViewController::create(
    std::optional<std::string> nibName, std::optional<Bundle> bundle, PlatformServices services,
    Settings settings) {
    auto queue = services.mainQueue;
    return makeMainThreadShared<WorkflowExtensionViewController>(
        std::move(queue), std::move(nibName), std::move(bundle), std::move(services),
        std::move(settings));
}

std::shared_ptr<WorkflowExtensionViewController> WorkflowExtensionViewController::createWithCoder(
    const Coder& coder, PlatformServices services, Settings settings) {
    if (!coder.bundlePath) return nullptr;
    return create(coder.nibName, Bundle(*coder.bundlePath), std::move(services),
                  std::move(settings));
}

void WorkflowExtensionViewController::registerClass(ViewControllerRegistry& registry,
                                                    PlatformServices services, Settings settings) {
    registry.add(std::string(className),
                 [services = std::move(services), settings = std::move(settings)](
                     std::optional<std::string> nibName, std::optional<Bundle> bundle) {
                     return std::shared_ptr<ViewController>(
                         create(std::move(nibName), std::move(bundle), services, settings));
                 });
}

void WorkflowExtensionViewController::loadView() {
    setView(services_.views->makeRootView(rootWidth, rootHeight));
}

void WorkflowExtensionViewController::viewDidLoad() {
    ViewController::viewDidLoad();

    WebViewConfiguration configuration;
    std::map<std::string, std::vector<std::string>> membersRead;
    for (const auto& known : messageTypes())
        membersRead[std::string(known.type)] = {known.members.begin(), known.members.end()};
    configuration.scriptMessageHandlers.push_back(
        {std::string(channelName), std::weak_ptr<ScriptMessageHandler>(weak_from_this()),
         std::move(membersRead)});
    configuration.trustedMessageOrigin = originOf(panelBaseURL_);
    webView_ = services_.views->makeWebView(configuration);
    webView_->setUIDelegate(std::weak_ptr<UIDelegate>(weak_from_this()));
    webView_->setInspectable(true);

    mediaTray_->setHidden(true);
    view()->addPanelSubviews(*webView_, mediaTray_->widget(), trayHeight);
    removeStaleImportFiles();
    loadPanel();
}

void WorkflowExtensionViewController::loadPanel() {
    const auto& bundle = nibBundle();
    if (!bundle) return;
    auto page = bundle->urlForResource("index", "html", "panel");
    if (!page) return;
    std::ifstream file(*page, std::ios::binary);
    if (!file) return;
    std::string html((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad() || !isValidUTF8(html)) return;
    webView_->loadHTMLString(html, panelBaseURL_);
}

const std::vector<WorkflowExtensionViewController::MessageType>&
WorkflowExtensionViewController::messageTypes() {
    static const std::vector<MessageType> types = {
        {"open-external", Route::openExternal, {"url"}},
        {"import-media", Route::importMedia, {"ackId", "name", "base64"}},
        {"upload-put", Route::uploadPut, {"ackId", "url", "contentType", "base64"}},
        {"auth-save", Route::authSave, {"ackId", "refreshToken", "tokenEndpoint", "clientId"}},
        {"auth-refresh", Route::authRefresh, {"ackId"}},
        {"auth-sign-out", Route::authSignOut, {"ackId"}},
    };
    return types;
}

void WorkflowExtensionViewController::userContentController(ScriptMessage message) {
    if (message.name != channelName || !message.body) return;
    MessageBody& posted = *message.body;
    if (!posted.isObject()) return;
    // "type" first: a message of no known type is dropped before anything else
    // of it is read, however large or odd the rest.
    auto type = posted.member("type");
    if (!type || !type->value || !type->value->is_string()) return;
    const auto& kind = type->value->get_ref<const std::string&>();
    const auto& types = messageTypes();
    const auto entry = std::find_if(types.begin(), types.end(),
                                    [&](const MessageType& known) { return known.type == kind; });
    if (entry == types.end()) return;
    const DocumentToken document = message.document;
    if ((entry->route == Route::importMedia || entry->route == Route::uploadPut) &&
        overTextBudget()) {
        return refuseOverBudget(entry->route, posted, document);
    }

    // Only the members the route reads. A value the page could post but JSON
    // has no kind for (an array, a date...) is left out: every member read is a
    // string, and each handler treats a missing one as one of another kind.
    Body body = {{"type", kind}};
    std::shared_ptr<PageString> importText;
    for (const auto key : entry->members) {
        auto member = posted.member(key);
        if (!member) continue;
        if (member->largeString) {
            // The import reads its text in slices; anything else large is read whole now.
            if (entry->route == Route::importMedia && key == "base64") {
                importText = std::move(member->largeString);
                continue;
            }
            auto& text = *member->largeString;
            if (auto whole = text.slice(0, text.length()))
                body[std::string(key)] = std::move(*whole);
            continue;
        }
        if (member->value) body[std::string(key)] = std::move(*member->value);
    }

    switch (entry->route) {
        case Route::openExternal:
            return openExternal(body);
        case Route::importMedia:
            return stageImportedMedia(std::move(body), std::move(importText), document);
        case Route::uploadPut:
            return performUploadPut(body, document);
        case Route::authSave:
            return enqueueAuthTask([this, body = std::move(body), document] {
                return handleAuthSave(body, document);
            });
        case Route::authRefresh:
            return enqueueAuthTask([this, body = std::move(body), document] {
                return handleAuthRefresh(body, document);
            });
        case Route::authSignOut:
            return enqueueAuthTask(
                [this, body = std::move(body), document] { return signOut(body, document); });
    }
}

void WorkflowExtensionViewController::refuseOverBudget(Route route, MessageBody& posted,
                                                       DocumentToken document) {
    // Only the id is read, as the handler would read it.
    std::string ackId;
    if (auto member = posted.member("ackId")) {
        if (member->largeString) {
            auto& text = *member->largeString;
            if (auto whole = text.slice(0, text.length())) ackId = std::move(*whole);
        } else if (member->value && member->value->is_string()) {
            ackId = member->value->get<std::string>();
        }
    }
    const ReplyTo to{std::move(ackId), document};
    if (route == Route::uploadPut) return ackUpload(to, false, 0);
    services_.desktop->beep();
    ackImport(to, false);
}

void WorkflowExtensionViewController::openExternal(const Body& body) {
    auto url = body.find("url");
    if (url == body.end() || !url->is_string()) return;
    auto safe = safeExternalURL(url->get_ref<const std::string&>(), settings_);
    if (safe && takeLinkToken()) services_.desktop->openURL(*safe);
}

bool WorkflowExtensionViewController::takeLinkToken() {
    const double now = services_.clock->secondsSince1970();
    // A clock set back refills nothing and holds nothing up.
    const double elapsed = now > linkTokensAt_ ? now - linkTokensAt_ : 0;
    linkTokens_ = std::min(linkBurst, linkTokens_ + elapsed * linksPerSecond);
    linkTokensAt_ = now;
    if (linkTokens_ < 1) return false;
    linkTokens_ -= 1;
    return true;
}

std::optional<std::string> WorkflowExtensionViewController::safeExternalURL(
    std::string_view text, const Settings& settings) {
    auto url = parseHttpsURL(text);
    if (!url || url->hasUserInfo() || !settings.isVendorHost(url->host)) return std::nullopt;
    return url->parts.string();
}

void WorkflowExtensionViewController::runOpenPanel(WebView& webView,
                                                   const OpenPanelParameters& parameters,
                                                   FileChooserCompletion completionHandler) {
    FileChooserOptions options;
    options.canChooseFiles = true;
    options.canChooseDirectories = false;
    options.allowsMultipleSelection = parameters.allowsMultipleSelection;
    services_.desktop->chooseFiles(options, webView, std::move(completionHandler));
}

}  // namespace quillora
