/*
 * Feeds arbitrary bytes as text to the controller's three URL checks and parses each accepted text
 * again with libcurl, so the two parsers have to agree on the host. The external and upload checks
 * must also return the input unchanged. Text that all three refuse ends the run with nothing
 * asserted.
 */
#include <curl/curl.h>

#include <memory>
#include <string>

#include "FuzzCommon.h"
#include "WorkflowExtension/WorkflowExtensionViewController.h"
#include "quillora/platform/URLComponents.h"

namespace {

using Controller = quillora::WorkflowExtensionViewController;

const quillora::Settings& settings() {
    static const quillora::Settings s{"quillora.test", "www.quillora.test", "auth.quillora.test",
                                      "https://auth.quillora.test/", "storage.upload.test"};
    return s;
}

struct CurlPart {
    std::string text;
    bool present = false;
};

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

CurlPart part(CURLU* url, CURLUPart which) {
    char* value = nullptr;
    CurlPart out;
    if (curl_url_get(url, which, &value, 0) == CURLUE_OK && value) {
        out.text = value;
        out.present = true;
    }
    // The string belongs to the caller; curl_free accepts null, so a failed lookup needs no
    // branch.
    curl_free(value);
    return out;
}

// What the HTTP client will connect to for an accepted URL must be what the
// validator checked: the same host and, where refused, no user info.
void checkWithCurl(const std::string& accepted, bool userInfoAllowed) {
    std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
    FUZZ_CHECK(curl_url_set(url.get(), CURLUPART_URL, accepted.c_str(), 0) == CURLUE_OK);
    auto ours = quillora::URLComponents::parse(accepted);
    FUZZ_CHECK(ours && ours->host);
    // Host names ignore case, so both sides are lowered before comparing.
    FUZZ_CHECK(quillora::asciiLowercase(part(url.get(), CURLUPART_HOST).text) ==
               quillora::asciiLowercase(*ours->host));
    if (!userInfoAllowed) {
        FUZZ_CHECK(!part(url.get(), CURLUPART_USER).present);
        FUZZ_CHECK(!part(url.get(), CURLUPART_PASSWORD).present);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(asText(data, size));
    if (auto url = Controller::safeExternalURL(text, settings())) {
        FUZZ_CHECK(*url == text);
        checkWithCurl(*url, false);
    }
    if (auto url = Controller::safeUploadURL(text, settings())) {
        FUZZ_CHECK(*url == text);
        checkWithCurl(*url, false);
    }
    // This check returns only a yes or no, so the input itself goes to libcurl.
    if (Controller::isAllowedTokenEndpoint(text, settings())) checkWithCurl(text, true);
    return 0;
}
