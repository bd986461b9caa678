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
#include "support/LoadedPanel.h"
#include "support/PanelMessages.h"
#include "support/Patience.h"
#include "support/Secrets.h"
#include "support/TemporaryDirectory.h"
#include "support/TestHttpsServer.h"
#include "support/TestPlatform.h"
#include "support/TestSettings.h"

namespace quillora::test {

using namespace std::chrono_literals;

// Long enough for a sanitizer build on a busy machine; a lost answer still fails.
constexpr auto kAnswerLimit = ::quillora::test::kPatience;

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

// The loaded panel over a real session (or `transport`, which may wrap one),
// watched so that it goes only once every completion has returned; keyring
// calls and imports on the controller's own threads, as in the product.
class HttpsPanel : public LoadedPanel {
  public:
    explicit HttpsPanel(CurlHttpSession::Options options)
        : HttpsPanel(std::make_shared<CurlHttpSession>(std::move(options))) {}
    explicit HttpsPanel(std::shared_ptr<HttpSession> transport)
        : session(std::make_shared<ObservedHttpSession>(std::move(transport))) {
        httpSession = session;
        ownWorkerThreads = true;
        load();
    }

    ~HttpsPanel() {
        // A completion may hold the last reference and hand the deletion to the
        // queue: let every completion return, then run what they queued.
        controller.reset();
        session->waitForCompletions(session->started(), kAnswerLimit);
        platform.queue->drain();
    }

    const std::vector<std::string>& waitForScripts(std::size_t count,
                                                   std::chrono::milliseconds limit = kAnswerLimit) {
        return LoadedPanel::waitForScripts(count, limit);
    }

    std::shared_ptr<ObservedHttpSession> session;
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
