/*
 * Posts one fuzzed message to a real controller running on test doubles, then checks its side
 * effects: opened URLs, HTTP requests and scripts sent to the web view. The body is built from the
 * input, the view is loaded, the message is delivered, and the queue is drained around the faked
 * HTTP answers. The expected outcome depends on the message type, with unrouted or unknown
 * messages required to do nothing visible.
 */
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "FuzzCommon.h"
#include "WorkflowExtension/WorkflowExtensionViewController.h"
#include "support/TestPlatform.h"

namespace {

using namespace quillora;
using Controller = WorkflowExtensionViewController;

const Settings& settings() {
    static const Settings s{"quillora.test", "www.quillora.test", "auth.quillora.test",
                            "https://auth.quillora.test/", "storage.upload.test"};
    return s;
}

const std::filesystem::path& scratch() {
    static const std::filesystem::path dir = [] {
        // mkdtemp replaces the X characters in place, so the template needs a writable string; the
        // static makes one directory serve the whole process.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillora-fuzz-XXXXXX").string();
        return std::filesystem::path(::mkdtemp(pattern.data()));
    }();
    return dir;
}

// Indexed by the mode byte, so reordering these changes what existing inputs mean.
const char* const kTypes[] = {"open-external", "import-media", "upload-put",
                              "auth-save",     "auth-refresh", "auth-sign-out"};

}  // namespace

// First byte: 0-5 force that message type into an object body, 6 leaves the body
// as parsed, 7 posts on another channel. The rest: the body as JSON (or, when it
// does not parse, as a string).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int mode = data[0] % 8;
    // With exceptions off, bad JSON comes back as a discarded value, which the next line turns
    // into a plain string body.
    auto body = nlohmann::json::parse(asText(data + 1, size - 1), nullptr, false);
    if (body.is_discarded()) body = std::string(asText(data + 1, size - 1));
    if (mode < 6 && body.is_object()) body["type"] = kTypes[mode];

    test::TestPlatform platform;
    platform.http->answerOnCallingThread = true;
    platform.desktop->downloads = scratch() / "Downloads";
    platform.store->item =
        R"({"refreshToken":"r","tokenEndpoint":"https://auth.quillora.test/t","clientId":""})";
    auto controller =
        Controller::create(std::nullopt, std::nullopt, platform.services(), settings());
    controller->loadView();
    controller->viewDidLoad();
    auto& web = *platform.views->lastWebView;

    // Mode 7 posts to another channel, so it counts as unrouted however well formed its body is;
    // type then stays empty and the final branch below applies.
    const bool routed =
        mode != 7 && body.is_object() && body.contains("type") && body["type"].is_string();
    const std::string type = routed ? body["type"].get<std::string>() : std::string();
    controller->userContentController(
        {mode == 7 ? "quillora2" : "quillora", MessageBody::fromJSON(body)});

    // Counted before the queue is drained, to prove later that no acknowledgement was sent from
    // inside the message call.
    const std::size_t answeredAtOnce = web.scripts.size();
    platform.queue->drain();  // the keyring's answers start the refresh
    // The size is read again each round, so a request added while an earlier one is answered is
    // also checked and answered.
    for (std::size_t i = 0; i < platform.http->requests.size(); ++i) {
        const auto& request = platform.http->requests[i].request;
        if (request.method == "PUT")
            FUZZ_CHECK(Controller::safeUploadURL(request.url, settings()).has_value());
        if (request.method == "POST")
            FUZZ_CHECK(Controller::isAllowedTokenEndpoint(request.url, settings()));
        platform.http->respond(i, 200, R"({"access_token":"a","expires_in":1})");
    }
    platform.queue->drain();
    const std::size_t answers = web.scripts.size();

    for (const auto& url : platform.desktop->openedURLs) {
        FUZZ_CHECK(Controller::safeExternalURL(url, settings()).has_value());
    }
    FUZZ_CHECK(platform.desktop->openedURLs.size() <= 1);
    if (type == "open-external") {
        FUZZ_CHECK(answers == 0);
    } else if (type == "import-media") {
        FUZZ_CHECK(answeredAtOnce == 0 && answers == 1);  // every answer comes a turn later
        FUZZ_CHECK(web.scripts[0].starts_with(
            "window.__quilloraImportAck && window.__quilloraImportAck('"));
        // The tray must be visible exactly when the acknowledgement reports true.
        FUZZ_CHECK(controller->mediaTray().isHidden() ==
                   (web.scripts[0].find("', true)") == std::string::npos));
    } else if (type == "upload-put" || type == "auth-save" || type == "auth-refresh" ||
               type == "auth-sign-out") {
        FUZZ_CHECK(answeredAtOnce == 0 && answers == 1);
    } else {
        FUZZ_CHECK(answers == 0 && platform.http->requests.empty() &&
                   platform.desktop->openedURLs.empty());
        // An ignored message must not advance the auth generation either.
        FUZZ_CHECK(controller->authGeneration() == 0);
    }
    for (const auto& script : web.scripts) {
        FUZZ_CHECK(script.starts_with("window.__quillora"));
    }
    std::error_code ignored;
    // Clears downloads so the next input starts without them; the error_code overload reports
    // failure without throwing.
    std::filesystem::remove_all(scratch() / "Downloads", ignored);
    return 0;
}
