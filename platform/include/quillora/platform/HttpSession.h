#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quillora/platform/Error.h"
#include "quillora/platform/SecretText.h"
#include "quillora/platform/Sizes.h"

namespace quillora {

// A request body that is produced while it is sent, so that large bodies are
// never held twice. `read` is called on the session's worker thread.
class RequestBody {
  public:
    virtual ~RequestBody() = default;
    virtual std::uint64_t size() const = 0;
    // Fills up to `out.size()` bytes; returns how many were written (0 at the
    // end), or one of the two answers below.
    virtual std::size_t read(std::span<char> out) = 0;
    // From `read`: no bytes yet; the session waits until `waitDescriptor()` is
    // readable, sending others' requests meanwhile.
    static constexpr std::size_t kWouldBlock = SIZE_MAX;
    // From `read`: the body cannot be completed; the request is aborted, never
    // completed with other bytes.
    static constexpr std::size_t kFailed = SIZE_MAX - 1;
    // What to wait for after kWouldBlock; -1 for a body that never answers it.
    virtual int waitDescriptor() const { return -1; }
    // Starts over from the first byte; false when that is not possible.
    virtual bool rewind() = 0;
};

// Small bodies; wiped when they go, since a token request's body holds a token.
class StringBody final : public RequestBody {
  public:
    explicit StringBody(SecretText bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read(std::span<char> out) override;
    bool rewind() override {
        offset_ = 0;
        return true;
    }

  private:
    SecretText bytes_;
    std::size_t offset_ = 0;
};

struct HttpRequest {
    std::string method;
    std::string url;
    // Sent exactly as given, in this order; an empty value is sent as an empty
    // header value. The session adds only what the platform's client sends
    // with every request, a User-Agent and "Accept: */*" (no "Expect").
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<RequestBody> body;  // may be null: no body
    // Time-out on progress: the request fails when no byte moves for this long
    // (connecting included).
    std::chrono::seconds progressTimeout{30};
    // At most this many bytes of the answer's body are kept; the rest is read
    // and dropped and `bodyTruncated` is set.
    std::size_t responseBodyLimit = kMebibyte;
};

struct HttpResponse {
    long statusCode = 0;
    std::string body;
    bool bodyTruncated = false;
};

// A response, whatever its status (redirects are never followed: a 3xx is a
// response like any other), or why none came: `transport` when the request
// got no response (name, connection, TLS, proxy, time-out, a body that failed),
// `invalidInput` for a request that cannot be sent as given. The message never
// holds the request's data.
using HttpOutcome = Result<HttpResponse>;

class HttpSession {
  public:
    virtual ~HttpSession() = default;
    // Starts the request and returns at once. `completion` runs exactly once, on a
    // thread of the session (never the main thread).
    virtual void start(HttpRequest request, std::function<void(HttpOutcome)> completion) = 0;
};

}  // namespace quillora
