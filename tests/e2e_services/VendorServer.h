#pragma once

// The vendor's side of the panel on loopback HTTPS: a token endpoint that rotates
// refresh tokens as a real OAuth server does, and a storage endpoint that takes
// signed uploads. One server for the whole binary; tests reset its state.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/TestHttpsServer.h"

namespace quillora::e2e {

// A grant as the token endpoint read it off the wire, form fields decoded.
struct ReceivedGrant {
    std::string target;
    std::optional<std::string> contentType;
    std::map<std::string, std::string> fields;
    std::string rawBody;
};

// An upload as the storage endpoint read it.
struct ReceivedUpload {
    std::string target;
    std::string method;
    std::optional<std::string> contentType;
    std::uint64_t length = 0;
    std::string sha256;
};

class VendorServer {
  public:
    static constexpr const char* kTokenPath = "/oauth/token";
    static constexpr const char* kUploadPrefix = "/upload/";
    static constexpr std::int64_t kExpiresIn = 3600;

    explicit VendorServer(const test::TestCredential& credential);
    // Lets held answers go first: the server's threads end before it does.
    ~VendorServer();

    std::uint16_t port() const { return server_->port(); }

    // Forgets every grant, upload and token; `token` becomes the one live
    // refresh token, as if the vendor's sign-in had just issued it.
    void reset(const std::string& token);
    // How long the token endpoint waits before it answers.
    void setTokenDelay(std::chrono::milliseconds delay);
    // While held, grants and uploads are read and recorded but not answered.
    void holdAnswers();
    void releaseAnswers();

    std::vector<ReceivedGrant> grants() const;
    std::vector<ReceivedUpload> uploads() const;
    // Requests of any kind, and connections, since the server started.
    std::size_t requestCount() const { return server_->requests().size(); }
    std::size_t connectionCount() const { return server_->connectionsAccepted(); }
    // Every refresh token the endpoint has handed out by rotation, oldest first.
    std::vector<std::string> rotatedTokens() const;
    std::vector<std::string> accessTokens() const;

  private:
    test::ServerReply handle(const test::ReceivedRequest& request);
    test::ServerReply grant(const test::ReceivedRequest& request);
    test::ServerReply upload(const test::ReceivedRequest& request);

    void waitWhileHeld();

    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool holding_ = false;
    std::chrono::milliseconds tokenDelay_{0};
    std::set<std::string> liveTokens_;
    std::vector<std::string> rotated_;
    std::vector<std::string> accessTokens_;
    std::vector<ReceivedGrant> grants_;
    std::vector<ReceivedUpload> uploads_;
    std::uint64_t counter_ = 0;
    // Last: its threads call handle() until it is gone.
    std::unique_ptr<test::TestHttpsServer> server_;
};

// application/x-www-form-urlencoded text as a map; '+' reads as a space.
std::map<std::string, std::string> decodeForm(const std::string& body);

}  // namespace quillora::e2e
