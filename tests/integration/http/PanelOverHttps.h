#pragma once

// The panel's controller with the real libcurl session against local HTTPS
// servers: everything but the web view and the secret store is the real thing.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CurlHttpSession.h"
#include "WorkflowExtension/WorkflowExtensionViewController.h"
#include "support/Bytes.h"
#include "support/TemporaryDirectory.h"
#include "support/TestHttpsServer.h"
#include "support/TestPlatform.h"

namespace quillora::test {

using namespace std::chrono_literals;

// Every host the tests name; the session reaches each of them on loopback.
inline const std::string kAuthHost = "auth.quillora.test";
inline const std::string kUploadsHost = "uploads.quillora.test";
inline const std::string kStorageHost = "storage.upload.test";
inline const std::string kElsewhereHost = "elsewhere.example.test";

// Long enough for a sanitizer build on a busy machine; a lost answer still fails.
constexpr auto kAnswerLimit = 20s;

inline Settings panelSettings() {
    return Settings{
        .vendorApexHost = "quillora.test",
        .vendorWebHost = "www.quillora.test",
        .vendorAuthHost = kAuthHost,
        .panelOriginURL = "https://" + kAuthHost + "/",
        .uploadStorageHost = kStorageHost,
    };
}

inline std::string resolveEntry(const std::string& host, std::uint16_t port) {
    return host + ":" + std::to_string(port) + ":127.0.0.1";
}

inline std::string urlOf(const std::string& host, std::uint16_t port, const std::string& target) {
    return "https://" + host + ":" + std::to_string(port) + target;
}

// Replaces each secret in `text`, so that a failure message can show the rest.
inline std::string redacted(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
            text.replace(at, secret.size(), "<secret>");
        }
    }
    return text;
}

// Passes requests to the real session and counts the completions that have
// returned, so a test knows when nothing more can be queued by them.
class ObservedHttpSession final : public HttpSession {
  public:
    explicit ObservedHttpSession(std::shared_ptr<HttpSession> inner)
        : inner_(std::move(inner)), counts_(std::make_shared<Counts>()) {}

    void start(HttpRequest request, std::function<void(HttpOutcome)> completion) override {
        {
            std::lock_guard lock(counts_->mutex);
            ++counts_->started;
        }
        inner_->start(std::move(request), [counts = counts_, completion = std::move(completion)](
                                              HttpOutcome outcome) mutable {
            completion(std::move(outcome));
            completion = nullptr;
            {
                std::lock_guard lock(counts->mutex);
                ++counts->finished;
            }
            counts->changed.notify_all();
        });
    }

    std::size_t started() const {
        std::lock_guard lock(counts_->mutex);
        return counts_->started;
    }
    // True once `count` completions have returned; false when `limit` passes first.
    bool waitForCompletions(std::size_t count, std::chrono::milliseconds limit) const {
        std::unique_lock lock(counts_->mutex);
        return counts_->changed.wait_for(lock, limit, [&] { return counts_->finished >= count; });
    }

  private:
    struct Counts {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t started = 0;
        std::size_t finished = 0;
    };
    std::shared_ptr<HttpSession> inner_;
    std::shared_ptr<Counts> counts_;
};

// A controller with its view loaded, as the runtime leaves it, over a real
// session; the test thread is its main thread.
class HttpsPanel {
  public:
    explicit HttpsPanel(CurlHttpSession::Options options)
        : curl_(std::make_shared<CurlHttpSession>(std::move(options))),
          session(std::make_shared<ObservedHttpSession>(curl_)) {
        PlatformServices services{queue, views, store, session, desktop, clock};
        controller = WorkflowExtensionViewController::create(
            std::nullopt, Bundle(bundle_.path() / "bundle"), services, panelSettings());
        controller->loadView();
        controller->viewDidLoad();
        webView_ = views->lastWebView;
    }

    ~HttpsPanel() {
        // A completion may hold the last reference and hand the deletion to the
        // queue: let every completion return, then run what they queued.
        controller.reset();
        session->waitForCompletions(session->started(), kAnswerLimit);
        queue->drain();
    }
    HttpsPanel(const HttpsPanel&) = delete;
    HttpsPanel& operator=(const HttpsPanel&) = delete;

    void post(nlohmann::json body) {
        controller->userContentController({"quillora", MessageBody::fromJSON(std::move(body))});
    }

    // Runs the main queue until `count` scripts have been evaluated or the limit
    // passes; the scripts evaluated so far.
    const std::vector<std::string>& waitForScripts(std::size_t count,
                                                   std::chrono::milliseconds limit = kAnswerLimit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            queue->drain();
            if (webView_->scripts.size() >= count || std::chrono::steady_clock::now() > deadline) {
                return webView_->scripts;
            }
            std::this_thread::sleep_for(2ms);
        }
    }

  private:
    TemporaryDirectory bundle_;
    std::shared_ptr<CurlHttpSession> curl_;

  public:
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<FakeViewFactory> views = std::make_shared<FakeViewFactory>();
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ObservedHttpSession> session;
    std::shared_ptr<WorkflowExtensionViewController> controller;

  private:
    RecordingWebView* webView_ = nullptr;
};

// One certificate authority for the whole suite, trusted by the sessions the
// tests make, and servers that present its certificate for every test host.
class PanelOverHttpsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // ICU sets up its data once, published through atomics in a library that
        // ThreadSanitizer cannot see into; the first filtering of an ack id on a
        // session thread then reads like a race. Done here, before any session
        // thread exists, the ordering is one the sanitizer sees.
        WorkflowExtensionViewController::uploadAckScript("warm-up-1", true, 0);
        authority_ = std::make_unique<TestCertificateAuthority>();
        credential_ = std::make_unique<TestCredential>(
            authority_->issue({kAuthHost, kUploadsHost, kStorageHost, kElsewhereHost}));
    }
    static void TearDownTestSuite() {
        credential_.reset();
        authority_.reset();
    }

    static const TestCredential& trustedCredential() { return *credential_; }

    std::unique_ptr<TestHttpsServer> serve(TestHttpsServer::Handler handler,
                                           ServerOptions options = {},
                                           const TestCredential& credential = *credential_) {
        return std::make_unique<TestHttpsServer>(credential, std::move(handler),
                                                 std::move(options));
    }

    // A panel whose session trusts only the test authority.
    std::unique_ptr<HttpsPanel> panel(std::vector<std::string> resolve) {
        return std::make_unique<HttpsPanel>(
            CurlHttpSession::Options{caFile_.string(), std::move(resolve)});
    }

    inline static std::unique_ptr<TestCertificateAuthority> authority_;
    inline static std::unique_ptr<TestCredential> credential_;
    TemporaryDirectory directory_;
    std::filesystem::path caFile_ = directory_.write("ca.pem", authority_->certificatePem());
};

inline ServerReply answer(long status, std::string body = {}, HeaderList headers = {}) {
    ServerReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers = std::move(headers);
    return reply;
}

}  // namespace quillora::test
