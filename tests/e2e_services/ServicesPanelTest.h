#pragma once

// The real panel (GTK, WebKitGTK) with the real services behind it: the session
// in a gnome-keyring on a private bus, requests over libcurl to the vendor's
// server on loopback HTTPS, trusted through a certificate authority made at test
// time. Refresh tokens are secrets here too: no check prints one.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CurlHttpSession.h"
#include "PanelHarness.h"
#include "VendorServer.h"
#include "support/Bytes.h"
#include "support/PanelMessages.h"
#include "support/Patience.h"
#include "support/Secrets.h"
#include "support/TemporaryDirectory.h"
#include "support/TestCertificates.h"

namespace quillora::e2e {

using test::kAuthHost;
using test::kElsewhereHost;
using test::kStorageHost;
inline const std::string kMediaHost = "media.quillora.test";  // below the apex
inline const std::string kLookalikeHost = "notquillora.test";

inline constexpr auto kAnswerLimit = ::quillora::test::kPatience;

class ServicesPanelTest : public testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void TearDown() override;

    static VendorServer& server() { return *server_; }
    static std::string urlOn(const std::string& host, const std::string& target);
    static std::string tokenEndpoint() { return urlOn(kAuthHost, VendorServer::kTokenPath); }

    // A panel as the runtime starts it, with the recording page, the keyring
    // store (or `store`) and the loopback session; loaded when this returns.
    std::unique_ptr<Panel> openPanel(std::shared_ptr<SecretStore> store = nullptr);

    // Posts `body` on the channel from the page.
    void post(Panel& panel, const nlohmann::json& body);
    void postAll(Panel& panel, const nlohmann::json& bodies);
    // Waits until the page's acknowledgement function `kind` ("auth", "upload")
    // has been called with this id.
    testing::AssertionResult waitForAnswer(Panel& panel, const std::string& kind,
                                           const std::string& id);
    // Every call the page recorded, in order: {kind, args}.
    nlohmann::json calls(Panel& panel);
    // The arguments of each call of `kind` with this id.
    std::vector<nlohmann::json> answersTo(Panel& panel, const std::string& kind,
                                          const std::string& id);

    // Whether any of `secrets` appears in what the page holds: its recorded
    // calls, its DOM and its local storage. Names the place, never the secret.
    testing::AssertionResult pageHoldsNoneOf(Panel& panel, const std::vector<std::string>& secrets);

    // The keyring's item, read through a store of its own as a later run would.
    static std::optional<std::string> storedRecord();
    static void clearKeyring();

  private:
    static inline std::unique_ptr<test::TestCertificateAuthority> authority_;
    static inline std::unique_ptr<test::TemporaryDirectory> directory_;
    static inline std::unique_ptr<VendorServer> server_;
    static inline std::shared_ptr<CurlHttpSession> session_;
};

using test::mentions;
using test::uploadMessage;
// `value` as JSON text with every secret replaced, fit for a failure message.
inline std::string shown(const nlohmann::json& value, const std::vector<std::string>& secrets) {
    return test::redacted(value.dump(), secrets);
}
// A refresh token no other run could produce, with characters the form must escape.
std::string freshRefreshToken(const std::string& label);
// Milliseconds since 1970 on the system clock.
std::int64_t nowMilliseconds();
using test::base64Encode;
using test::patternBytes;
using test::randomBytes;
using test::sha256Hex;

}  // namespace quillora::e2e
