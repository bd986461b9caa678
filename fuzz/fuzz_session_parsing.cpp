#include <nlohmann/json.hpp>

#include "FuzzCommon.h"
#include "WorkflowExtension/WorkflowExtensionViewController.h"
#include "WorkflowExtension/session/SessionRecord.h"
#include "support/TestPlatform.h"

namespace {

using namespace quillora;

const Settings& settings() {
    static const Settings s{"quillora.test", "www.quillora.test", "auth.quillora.test",
                            "https://auth.quillora.test/", "storage.upload.test"};
    return s;
}

// A stored record read back: whatever it holds, writing it again and reading
// that gives the same three strings.
void checkRecord(std::string_view text) {
    auto record = SessionRecord::parse(text);
    if (!record) return;
    auto written = record->serialize();
    if (!written) return;  // not valid UTF-8 inside: refused, never half-written
    auto again = SessionRecord::parse(written->view());
    FUZZ_CHECK(again && again->refreshToken == record->refreshToken &&
               again->tokenEndpoint == record->tokenEndpoint &&
               again->clientId == record->clientId);
}

// A token endpoint's answer (first two bytes: the status) handled by the real
// controller: exactly one acknowledgement, and the store holds a usable record
// or nothing.
void checkTokenAnswer(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const long status = (data[0] << 8 | data[1]) % 1000;
    test::TestPlatform platform;
    platform.http->answerOnCallingThread = true;
    platform.store->item = std::string(
        SessionRecord{"old", "https://auth.quillora.test/token", "c"}.serialize()->view());
    auto controller = WorkflowExtensionViewController::create(std::nullopt, std::nullopt,
                                                              platform.services(), settings());
    controller->loadView();
    controller->viewDidLoad();
    controller->userContentController(
        {"quillora", MessageBody::fromJSON({{"type", "auth-refresh"}, {"ackId", "r"}})});
    platform.queue->drain();  // the keyring's answer starts the request
    FUZZ_CHECK(platform.http->requests.size() == 1);
    platform.http->respond(0, status, std::string(asText(data + 2, size - 2)));
    platform.queue->drain();
    const auto& scripts = platform.views->lastWebView->scripts;
    FUZZ_CHECK(scripts.size() == 1);
    FUZZ_CHECK(scripts[0].starts_with(
        "window.__quilloraAuthAck && window.__quilloraAuthAck.apply(null, [\"r\","));
    const auto open = scripts[0].find('[');
    auto arguments = nlohmann::json::parse(scripts[0].substr(open, scripts[0].size() - open - 1),
                                           nullptr, false);
    FUZZ_CHECK(arguments.is_discarded() == false);
    if (platform.store->item) FUZZ_CHECK(SessionRecord::parse(*platform.store->item).has_value());
    if (arguments[1] == true && arguments[2] != "null") {
        auto result = nlohmann::json::parse(arguments[2].get<std::string>());
        FUZZ_CHECK(result.size() == 2 && result["accessToken"].is_string() &&
                   result["expiresAt"].is_number_integer());
        FUZZ_CHECK(status >= 200 && status <= 299);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkRecord(asText(data, size));
    checkTokenAnswer(data, size);
    return 0;
}
