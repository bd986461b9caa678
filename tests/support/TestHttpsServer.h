#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/TestCertificates.h"

namespace quillora::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it off the wire.
struct ReceivedRequest {
    std::size_t connection = 0;  // which accepted connection carried it, counted from 1
    std::string method;
    std::string target;
    HeaderList headers;            // in the order received; values without surrounding blanks
    std::string body;              // de-chunked when sent chunked; empty when bodies are not kept
    std::uint64_t bodyLength = 0;  // bytes of body read, kept or not
    std::string bodySha256;        // lower-case hex, when the server hashes bodies
    bool cut = false;              // the server reset the connection inside this body
    bool stalled = false;          // the server stopped reading inside this body
    bool answeredEarly = false;    // the server answered before it had read the whole body
    // The connection ended before the body did (only kept with `keepUnfinished`).
    bool unfinished = false;

    // The value of the first header with this name (letter case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

// What the server does with a request.
struct ServerReply {
    enum class Action {
        respond,             // status, headers and body; the connection stays open
        neverAnswer,         // read on and never write
        stallMidBody,        // head and `bytesBeforeCut` body bytes, then silence
        resetMidBody,        // head and `bytesBeforeCut` body bytes, then a TCP reset
        drip,                // head, then one body byte per `dripInterval`
        closeWithoutAnswer,  // close the connection at once, cleanly
    };
    Action action = Action::respond;
    long status = 200;
    HeaderList headers;  // Content-Length is added unless given here
    std::string body;
    std::size_t bytesBeforeCut = 0;
    std::chrono::milliseconds dripInterval{0};
    // Interim (1xx) answers sent, without headers, before the answer itself.
    std::vector<long> interimStatuses;
    // For `respond`: after `body`, this many copies of `paddingByte`, then
    // `paddingEnd`, written in pieces so that huge answers cost the server no memory.
    std::uint64_t padding = 0;
    char paddingByte = ' ';
    std::string paddingEnd;
};

struct ServerOptions {
    // False: bodies are read and dropped, only counted (and hashed when asked), so
    // that uploads of hundreds of MiB cost the server no memory.
    bool keepBodies = true;
    bool hashBodies = false;
    // Called with a request's head (no body yet); a value makes the server read
    // that many body bytes and then reset the connection without answering.
    // Only for bodies sent with a Content-Length.
    std::function<std::optional<std::uint64_t>(const ReceivedRequest&)> cutRequestBody;
    // Like `cutRequestBody`, but after that many body bytes the server stops
    // reading and stays silent, keeping the connection open until it stops.
    std::function<std::optional<std::uint64_t>(const ReceivedRequest&)> stopReadingRequestBody;
    // A value makes the server answer (the handler's reply) after that many body
    // bytes, and then read on to the body's end or until the peer closes.
    std::function<std::optional<std::uint64_t>(const ReceivedRequest&)> answerBeforeBody;
    // A value makes the server call `whilePaused` after that many body bytes,
    // on the connection's thread, and read on once it returns.
    std::function<std::optional<std::uint64_t>(const ReceivedRequest&)> pauseRequestBody;
    std::function<void()> whilePaused;
    // Also keeps requests whose connection ended inside their body (`unfinished`).
    bool keepUnfinished = false;
};

// An HTTPS/1.1 server on 127.0.0.1 at an ephemeral port, serving each
// connection on its own thread. The handler runs on those threads.
class TestHttpsServer {
  public:
    using Handler = std::function<ServerReply(const ReceivedRequest&)>;

    TestHttpsServer(const TestCredential& credential, Handler handler, ServerOptions options = {});
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<ReceivedRequest> requests() const;
    std::size_t connectionsAccepted() const;
    // Waits until `count` requests have been read; false when `limit` passes first.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit) const;

  private:
    struct Context;
    void acceptLoop();
    void serve(int fd, std::size_t connection);
    ServerReply replyTo(const ReceivedRequest& request);
    bool perform(void* ssl, const ServerReply& reply, bool& reset);
    bool pause(std::chrono::milliseconds interval);

    Handler handler_;
    const ServerOptions options_;
    std::unique_ptr<Context> context_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::size_t accepted_ = 0;
    std::set<int> openFds_;
    std::vector<std::thread> connectionThreads_;
    std::vector<ReceivedRequest> requests_;
};

// A resolve entry (CURLOPT_RESOLVE) that sends `host` to this machine.
inline std::string resolveEntry(const std::string& host, std::uint16_t port) {
    return host + ":" + std::to_string(port) + ":127.0.0.1";
}

inline std::string urlOf(const std::string& host, std::uint16_t port, const std::string& target) {
    return "https://" + host + ":" + std::to_string(port) + target;
}

}  // namespace quillora::test
