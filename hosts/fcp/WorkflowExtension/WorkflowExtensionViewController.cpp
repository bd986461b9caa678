/*
 * Runs the panel's web page and answers what it posts. Construction ties the sign-in, upload and
 * import subsystems to callbacks that end in reply(); loadView and then viewDidLoad build the
 * views and load the page. A posted message is matched by type in the messageTypes() table, copied
 * member by member into a JSON body and a PostedText, and passed to its entry's handler. Answers
 * return as scripts queued for the document that asked. Imports and uploads share one text budget,
 * which the router checks before it reads the rest of such a message.
 */
#include "WorkflowExtension/WorkflowExtensionViewController.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "WorkflowExtension/bridge/AckId.h"
#include "WorkflowExtension/bridge/PageAnswer.h"
#include "WorkflowExtension/policy/HttpsURL.h"
#include "quillora/platform/SecretText.h"
#include "quillora/platform/URLComponents.h"
#include "quillora/platform/UTF8.h"

namespace quillora {
namespace {

// Gives the URL as the parser writes it back, which need not be the same text as the setting, or
// none when it does not parse.
std::optional<std::string> parsedURL(std::string_view text) {
    auto parts = URLComponents::parse(text);
    if (!parts) return std::nullopt;
    return parts->string();
}

// scheme://host[:port] as a document of that URL reports it (location.origin).
std::optional<std::string> originOf(const std::optional<std::string>& url) {
    // No URL gives no origin, so a panel setting that does not parse leaves the trusted message
    // origin unset and the import stage without one.
    if (!url) return std::nullopt;
    return webOriginOf(*url);
}

// The "ackId" of a message that is refused unread, read as its handler would.
std::string ackIdAlone(MessageBody& posted) {
    // Stays empty when the member is missing, is not a string or cannot be read; the refusal is
    // then sent with an empty id.
    std::string ackId;
    if (auto member = posted.member("ackId")) {
        if (member->largeString) {
            // A long string arrives as a handle into the page instead of a value, so it has to be
            // fetched, here in one slice from 0 to its full length.
            auto& text = *member->largeString;
            if (auto whole = text.slice(0, text.length())) ackId = std::move(*whole);
        } else if (member->value && member->value->is_string()) {
            ackId = member->value->get<std::string>();
        }
    }
    return ackId;
}

}  // namespace

// Members are initialised in the order the header declares them, and the initialisers rely on it:
// services_ and settings_ come first because the others read them, and textBudget_ precedes the
// two subsystems that share it. mediaTray_ is made after staging_, whose callbacks use it, and
// reply() needs a shared owner, so no callback may run before construction has ended. A keychain
// or import queue that the services leave null is replaced by a ThreadWorkQueue of this
// controller's own.
WorkflowExtensionViewController::WorkflowExtensionViewController(std::optional<std::string> nibName,
                                                                 std::optional<Bundle> bundle,
                                                                 PlatformServices services,
                                                                 Settings settings)
    : ViewController(std::move(nibName), std::move(bundle)),
      services_(std::move(services)),
      settings_(std::move(settings)),
      textBudget_(std::make_shared<PendingTextBudget>(settings_.pendingTextBudget)),
      auth_(AuthSession::create(
          services_.mainQueue,
          services_.keychainQueue ? services_.keychainQueue
                                  : std::make_shared<ThreadWorkQueue>("quillora-keyring"),
          services_.secretStore, services_.httpSession, services_.clock, settings_,
          [this](const ReplyTo& to, bool ok, std::string_view json) {
              reply(to, AuthAnswer{ok, json});
          },
          [this] { tellKeychainUnreachable(); })),
      upload_(SignedUpload::create(services_.mainQueue, services_.httpSession, settings_,
                                   textBudget_,
                                   [this](const ReplyTo& to, bool ok, std::int64_t status) {
                                       reply(to, UploadAnswer{ok, status});
                                   })),
      staging_(ImportStaging::create(
          services_.mainQueue,
          services_.importQueue ? services_.importQueue
                                : std::make_shared<ThreadWorkQueue>("quillora-import"),
          services_.desktop, services_.clock, textBudget_,
          [this](const ReplyTo& to, const Result<std::filesystem::path>& staged) {
              // The tray shows the file before the answer is queued, so by the time the page hears
              // of success the user can already see it. A failed import leaves the tray as it was
              // and answers false.
              if (staged) {
                  mediaTray_->stage(*staged);
                  mediaTray_->setHidden(false);
              }
              reply(to, ImportAnswer{staged.has_value()});
          },
          [this](const std::optional<ImportStaging::Progress>& progress) {
              // An empty progress means that there is no import left to show, not that one stands
              // at zero.
              if (!progress) return mediaTray_->endImport();
              mediaTray_->showImportProgress(progress->name, progress->done, progress->total);
          })),
      links_(settings_),
      mediaTray_(std::make_unique<MediaTrayView>(services_.views->makeMediaTrayWidget())),
      panelBaseURL_(parsedURL(settings_.panelOriginURL)) {
    // Only documents of that origin reach the import.
    if (auto origin = originOf(panelBaseURL_)) staging_->setOriginURL(*origin);
}

// The callbacks hold a bare this, and members are destroyed in reverse order, so the tray and the
// web view go before the subsystems that would use them. By now shared_from_this() has no owner
// either and would throw inside reply(). That is why all three are silenced first.
WorkflowExtensionViewController::~WorkflowExtensionViewController() {
    // Work under way may outlive the controller; its answers must not reach it.
    auth_->stopAnswering();
    upload_->stopAnswering();
    staging_->stopAnswering();
}

std::shared_ptr<WorkflowExtensionViewController> WorkflowExtensionViewController::create(
    std::optional<std::string> nibName, std::optional<Bundle> bundle, PlatformServices services,
    Settings settings) {
    // Copied out first, because services itself is moved into the same call below and the queue
    // must not be read from it after that.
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
    // The factory keeps its own services and settings and copies them for each controller it
    // makes, so it can be called repeatedly. Controllers made this way share the queues that were
    // given, while a queue left null is made anew for each.
    registry.add(std::string(className),
                 [services = std::move(services), settings = std::move(settings)](
                     std::optional<std::string> nibName, std::optional<Bundle> bundle) {
                     return std::shared_ptr<ViewController>(
                         create(std::move(nibName), std::move(bundle), services, settings));
                 });
}

void WorkflowExtensionViewController::loadView() {
    // viewDidLoad adds its subviews to this root, so it has to be set before that runs.
    setView(services_.views->makeRootView(rootWidth, rootHeight));
}

void WorkflowExtensionViewController::viewDidLoad() {
    ViewController::viewDidLoad();

    WebViewConfiguration configuration;
    std::map<std::string, std::vector<std::string>> membersRead;
    std::map<std::string, std::string> decodedTextMembers;
    std::map<std::string, std::string> dataMembers;
    // Three maps, keyed by message type, tell the web view what the handlers will read. For
    // example, "upload-put" gets its five members in the first, "base64" in the second and "data"
    // in the third, while "auth-refresh" appears only in the first, with "ackId". Since they are
    // built from the router's own table, a member added there is known in both places.
    for (const auto& known : messageTypes()) {
        membersRead[std::string(known.type)] = {known.members.begin(), known.members.end()};
        if (!known.decodedTextMember.empty())
            decodedTextMembers[std::string(known.type)] = std::string(known.decodedTextMember);
        if (!known.dataMember.empty())
            dataMembers[std::string(known.type)] = std::string(known.dataMember);
    }
    // The controller owns the web view, so the web view gets weak references back; strong ones
    // would form a cycle and neither would be destroyed. weak_from_this() works only once a shared
    // pointer owns the controller, which is why this is not done in the constructor.
    configuration.scriptMessageHandlers.push_back(
        {std::string(channelName), std::weak_ptr<ScriptMessageHandler>(weak_from_this()),
         std::move(membersRead), std::move(decodedTextMembers), std::move(dataMembers)});
    // The same URL is the base of the loaded page, so the page's own origin and the trusted one
    // agree.
    configuration.trustedMessageOrigin = originOf(panelBaseURL_);
    webView_ = services_.views->makeWebView(configuration);
    webView_->setUIDelegate(std::weak_ptr<UIDelegate>(weak_from_this()));
    webView_->setInspectable(true);
    webView_->setWebContentProcessTerminationHandler([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->webViewWebContentProcessDidTerminate();
    });

    // Hidden until the first import succeeds; the staging callback shows it.
    mediaTray_->setHidden(true);
    view()->addPanelSubviews(*webView_, mediaTray_->widget(), trayHeight);
    // Asked for before the page is loaded, so no import from this page can have been posted
    // earlier.
    staging_->removeStaleImportFiles();
    loadPanel();
}

void WorkflowExtensionViewController::webViewWebContentProcessDidTerminate() {
    // The tray keeps its file; answers to the dead document go nowhere (the
    // view dropped it), and imports it was sending were abandoned.
    const double now = services_.clock->secondsSince1970();
    // The comparison is strict: after an end at second 100, another at 129 counts as again, but
    // one at 130 does not. The time is stored in both cases, so the window runs from the latest
    // end, and ends at 100, 120 and 145 give a reload followed by two notices.
    const bool again = pageEndedAt_ && now - *pageEndedAt_ < pageRestartWindow;
    pageEndedAt_ = now;
    if (again) {
        if (RootView* root = view()) {
            root->showPageProblem(std::string(pageStoppedNotice), std::string(reloadButtonTitle),
                                  [weak = weak_from_this()] {
                                      if (auto self = weak.lock()) self->reloadPanel();
                                  });
        }
        // The page is not loaded here; that waits for the user to press the button.
        return;
    }
    // Not inside the web view's own signal.
    services_.mainQueue->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->reloadPanel();
    });
}

void WorkflowExtensionViewController::reloadPanel() {
    // Reached from the button as well as from the automatic reload, so a notice may or may not be
    // up.
    if (RootView* root = view()) root->hidePageProblem();
    loadPanel();
}

void WorkflowExtensionViewController::loadPanel() {
    // Needs webView_, so it must not run before viewDidLoad has made it. A missing bundle, page or
    // readable file, or text that is not UTF-8, ends the load without touching what the web view
    // shows.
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
    using Self = WorkflowExtensionViewController;
    using Text = PostedText;
    // Built on the first call and kept until the program ends, so pointers to its entries stay
    // valid. The handlers are lambdas without captures, which is what lets them be stored as plain
    // function pointers; they get the controller as an argument. A member that a handler reads
    // must be listed in members, or the router never copies it.
    static const std::vector<MessageType> types = {
        {.type = "open-external",
         .members = {"url"},
         .handle = [](Self& self, Body body, Text, DocumentToken) { self.openExternal(body); }},
        {.type = "import-media",
         .members = {"ackId", "name", "base64", "data"},
         .pageTextMember = "base64",
         .decodedTextMember = "base64",
         .dataMember = "data",
         .refuseOverBudget = [](Self& self, const ReplyTo& to) { self.staging_->refuse(to); },
         .handle =
             [](Self& self, Body body, Text text, DocumentToken document) {
                 self.stageImportedMedia(std::move(body), std::move(text), document);
             },
         .largeTextProgress =
             [](Self& self, MessageBody& envelope, std::uint64_t decoded, std::uint64_t total) {
                 self.staging_->largeTextProgress(envelope, decoded, total);
             }},
        {.type = "upload-put",
         .members = {"ackId", "url", "contentType", "base64", "data"},
         .decodedTextMember = "base64",
         .dataMember = "data",
         .refuseOverBudget =
             [](Self& self, const ReplyTo& to) {
                 // Nothing was sent, so there is no HTTP status to report and 0 stands in its
                 // place.
                 self.reply(to, UploadAnswer{false, 0});
             },
         .handle =
             [](Self& self, Body body, Text text, DocumentToken document) {
                 // The body is lent rather than moved, since performUploadPut takes it by
                 // reference; it lives until this call returns. This entry names no
                 // pageTextMember, so a large Base64 text that was not decoded is already whole in
                 // the body, unlike that of an import.
                 self.performUploadPut(body, std::move(text), document);
             }},
        {.type = "auth-save",
         .members = {"ackId", "refreshToken", "tokenEndpoint", "clientId"},
         .handle = [](Self& self, Body body, Text,
                      DocumentToken document) { self.handleAuthSave(std::move(body), document); }},
        {.type = "auth-refresh",
         .members = {"ackId"},
         .handle =
             [](Self& self, Body body, Text, DocumentToken document) {
                 self.handleAuthRefresh(std::move(body), document);
             }},
        {.type = "auth-sign-out",
         .members = {"ackId"},
         .handle = [](Self& self, Body body, Text,
                      DocumentToken document) { self.signOut(std::move(body), document); }},
    };
    return types;
}

const WorkflowExtensionViewController::MessageType*
WorkflowExtensionViewController::messageTypeNamed(std::string_view type) {
    const auto& types = messageTypes();
    // The match is exact, including case, and an unknown type gives null, which callers must
    // check.
    const auto entry = std::find_if(types.begin(), types.end(),
                                    [&](const MessageType& known) { return known.type == type; });
    return entry == types.end() ? nullptr : &*entry;
}

void WorkflowExtensionViewController::userContentController(ScriptMessage message) {
    if (message.name != channelName || !message.body) return;
    MessageBody& posted = *message.body;
    if (!posted.isObject()) return;
    // "type" first: a message of no known type is dropped before anything else
    // of it is read, however large or odd the rest.
    auto type = posted.member("type");
    if (!type || !type->value || !type->value->is_string()) return;
    // A reference into the value that type holds, so type has to stay alive while kind is used
    // below.
    const auto& kind = type->value->get_ref<const std::string&>();
    const auto* entry = messageTypeNamed(kind);
    if (!entry) return;
    const DocumentToken document = message.document;
    // Checked before the members are copied, so a refused message adds none of its text to what is
    // pending; just its id is read, for the answer. Types without a refusal function, such as the
    // sign-in ones, pass even when the budget is full.
    if (entry->refuseOverBudget && overTextBudget()) {
        return entry->refuseOverBudget(*this, {ackIdAlone(posted), document});
    }

    // Only the members the handler reads. A value the page could post but JSON
    // has no kind for (an array, a date...) is left out: every member read is a
    // string, and each handler treats a missing one as one of another kind.
    Body body = {{"type", kind}};
    PostedText text;
    bool dataGiven = false;
    for (const auto key : entry->members) {
        auto member = posted.member(key);
        if (!member) continue;
        // Types without a dataMember have an empty name here, which equals none of the listed
        // keys.
        if (key == entry->dataMember) {
            // Any other kind of value there is no media: the message fails.
            dataGiven = true;
            // An empty transfer stands for a value that was not bytes, so the handler still sees
            // that data was given and does not take the message for one that carries text.
            text.streamed = member->transfer ? std::move(member->transfer)
                                             : std::make_shared<IncomingTransfer>();
            continue;
        }
        if (member->decodedText) {
            // Decoded bytes are taken just for the member that the entry names; under another key
            // they are dropped, and the handler finds that member missing.
            if (key == entry->decodedTextMember) text.decoded = std::move(member->decodedText);
            continue;
        }
        if (member->largeString) {
            // Read in slices by the handler; anything else large is read whole now.
            if (key == entry->pageTextMember) {
                text.inPage = std::move(member->largeString);
                continue;
            }
            auto& string = *member->largeString;
            // If the page's string cannot be read, the key stays out of the body and the handler
            // treats it as missing.
            if (auto whole = string.slice(0, string.length()))
                body[std::string(key)] = std::move(*whole);
            continue;
        }
        if (member->value) body[std::string(key)] = std::move(*member->value);
    }
    // Bytes and a text in one message: neither is taken, and it fails.
    if (dataGiven && (text.inPage || text.decoded || body.contains(entry->decodedTextMember))) {
        text = PostedText{};
        text.streamed = std::make_shared<IncomingTransfer>();
        body.erase(std::string(entry->decodedTextMember));
    }
    entry->handle(*this, std::move(body), std::move(text), document);
}

void WorkflowExtensionViewController::largeTextProgress(const ScriptMessage& message,
                                                        std::uint64_t decoded,
                                                        std::uint64_t total) {
    // Makes the same checks as the router, because the envelope comes from the page just as a
    // message does. Of the current types only "import-media" follows its decoding; progress for
    // "upload-put" ends at the test below.
    if (message.name != channelName || !message.body) return;
    auto type = message.body->member("type");
    if (!type || !type->value || !type->value->is_string()) return;
    const auto* entry = messageTypeNamed(type->value->get_ref<const std::string&>());
    if (!entry || !entry->largeTextProgress) return;
    entry->largeTextProgress(*this, *message.body, decoded, total);
}

void WorkflowExtensionViewController::openExternal(const Body& body) {
    auto url = body.find("url");
    // This message type has no ackId, so a missing, odd or refused URL is dropped without an
    // answer to the page.
    if (url == body.end() || !url->is_string()) return;
    auto link =
        links_.decide(url->get_ref<const std::string&>(), services_.clock->secondsSince1970());
    // Opens the link that the policy returned, not the text that the page sent.
    if (link) services_.desktop->openURL(*link);
}

void WorkflowExtensionViewController::runOpenPanel(WebView& webView,
                                                   const OpenPanelParameters& parameters,
                                                   FileChooserCompletion completionHandler) {
    FileChooserOptions options;
    // Directories are ruled out whatever the page asks; only the choice of several files follows
    // its request.
    options.canChooseFiles = true;
    options.canChooseDirectories = false;
    options.allowsMultipleSelection = parameters.allowsMultipleSelection;
    services_.desktop->chooseFiles(options, webView, std::move(completionHandler));
}

std::string WorkflowExtensionViewController::importAckScript(std::string_view ackId, bool success) {
    // Dereferenced without a check because the import case of pageAnswerScript always yields a
    // script; the same holds for uploads below. An auth answer can yield none, so authAckScript
    // passes the optional on.
    return *pageAnswerScript(ackId, ImportAnswer{success});
}

std::string WorkflowExtensionViewController::uploadAckScript(std::string_view ackId, bool ok,
                                                             std::int64_t status) {
    return *pageAnswerScript(ackId, UploadAnswer{ok, status});
}

std::optional<std::string> WorkflowExtensionViewController::authAckScript(std::string_view ackId,
                                                                          bool ok,
                                                                          std::string_view json) {
    return pageAnswerScript(ackId, AuthAnswer{ok, json});
}

void WorkflowExtensionViewController::reply(const ReplyTo& to, const PageAnswer& answer) {
    // The script is made before anything is queued, because an auth answer only views its text and
    // that text may be gone once the caller returns.
    auto script = pageAnswerScript(to.ackId, answer);
    // Reached by an auth answer whose text JSON cannot hold, such as invalid UTF-8.
    if (!script) return;
    // Always a later turn of the main loop, whichever thread answers: the page
    // sees an answer only after the handler that took its message returned.
    // The job holds the controller until it ran; it is released on the main thread.
    services_.mainQueue->post(
        [self = shared_from_this(), script = std::move(*script), document = to.document]() mutable {
            // There is no web view before viewDidLoad. The token ties the script to the document
            // that asked, so a page loaded since then does not get an answer meant for its
            // predecessor.
            if (self->webView_) self->webView_->evaluateJavaScriptInDocument(script, document);
            wipeString(script);  // an auth answer carries the access token
        });
}

void WorkflowExtensionViewController::tellKeychainUnreachable() {
    // Without a root view there is nowhere to show the notice, and it is dropped, not kept for
    // later.
    if (RootView* root = view()) root->showNotice(std::string(keychainUnreachableNotice));
}

}  // namespace quillora
