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
    auto parts = URLComponents::parse(*url);
    if (!parts || !parts->scheme || !parts->host || parts->host->empty()) return std::nullopt;
    const auto scheme = asciiLowercase(*parts->scheme);
    std::string origin = scheme + "://" + asciiLowercase(*parts->host);
    if (parts->port && !parts->port->empty()) {
        const bool defaultPort = (scheme == "https" && *parts->port == "443") ||
                                 (scheme == "http" && *parts->port == "80");
        if (!defaultPort) origin += ":" + std::to_string(std::stoul(*parts->port));
    }
    return origin;
}

}  // namespace

WorkflowExtensionViewController::WorkflowExtensionViewController(
    std::optional<std::string> nibName, std::optional<Bundle> bundle, PlatformServices services,
    Settings settings)
    : ViewController(std::move(nibName), std::move(bundle)),
      services_(std::move(services)),
      settings_(std::move(settings)),
      credentials_(services_.secretStore),
      keychainQueue_(services_.keychainQueue ? services_.keychainQueue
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
    return create(coder.nibName, Bundle(*coder.bundlePath), std::move(services), std::move(settings));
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
    configuration.scriptMessageHandlers.push_back(
        {std::string(channelName), std::weak_ptr<ScriptMessageHandler>(weak_from_this())});
    configuration.trustedMessageOrigin = originOf(panelBaseURL_);
    webView_ = services_.views->makeWebView(configuration);
    webView_->setUIDelegate(std::weak_ptr<UIDelegate>(weak_from_this()));
    webView_->setInspectable(true);

    mediaTray_->setHidden(true);
    view()->addPanelSubviews(*webView_, *mediaTray_, trayHeight);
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

void WorkflowExtensionViewController::userContentController(ScriptMessage message) {
    if (message.name != channelName) return;
    Body& body = message.body;
    if (!body.is_object() || body.empty()) return;
    auto type = body.find("type");
    if (type == body.end() || !type->is_string()) return;
    const std::string kind = type->get<std::string>();

    const bool import = kind == "import-media";
    const bool known = import || kind == "open-external" || kind == "upload-put" ||
                       kind == "auth-save" || kind == "auth-refresh" || kind == "auth-sign-out";
    if (!known) return;  // dropped before anything large is read
    if ((import || kind == "upload-put") && overTextBudget()) {
        return refuseOverBudget(kind, message);
    }
    // Large strings are read whole now, except the text an import reads in slices.
    for (auto it = message.largeStrings.begin(); it != message.largeStrings.end();) {
        if (import && it->first == "base64") {
            ++it;
            continue;
        }
        auto& text = *it->second;
        auto whole = text.isWellFormed() ? text.slice(0, text.length()) : std::nullopt;
        if (!whole || !isValidUTF8(*whole)) return;  // not the page's JSON: dropped
        body[it->first] = std::move(*whole);
        it = message.largeStrings.erase(it);
    }

    const DocumentToken document = message.document;
    if (import) {
        stageImportedMedia(std::move(message));
    } else if (kind == "open-external") {
        openExternal(body);
    } else if (kind == "upload-put") {
        performUploadPut(body, document);
    } else if (kind == "auth-save") {
        enqueueAuthTask(
            [this, body = std::move(body), document] { return handleAuthSave(body, document); });
    } else if (kind == "auth-refresh") {
        enqueueAuthTask(
            [this, body = std::move(body), document] { return handleAuthRefresh(body, document); });
    } else if (kind == "auth-sign-out") {
        enqueueAuthTask(
            [this, body = std::move(body), document] { return signOut(body, document); });
    }
}

void WorkflowExtensionViewController::refuseOverBudget(const std::string& kind,
                                                       ScriptMessage& message) {
    // Only the id is read, as the handler would read it.
    std::string ackId = ackIdOf(message.body);
    if (auto large = message.largeStrings.find("ackId"); large != message.largeStrings.end()) {
        auto& text = *large->second;
        auto whole = text.isWellFormed() ? text.slice(0, text.length()) : std::nullopt;
        if (!whole || !isValidUTF8(*whole)) return;  // not the page's JSON: dropped
        ackId = std::move(*whole);
    }
    const ReplyTo to{std::move(ackId), message.document};
    if (kind == "upload-put") return ackUpload(to, false, 0);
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
