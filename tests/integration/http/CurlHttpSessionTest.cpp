/*
 * Runs CurlHttpSession against an HTTPS server on loopback and compares what the caller gets back
 * with what the server recorded. A typical test calls serve first, because the port the server got
 * goes into the resolve entry that session needs. Requests are asynchronous: start hands the
 * outcome to a callback made by Completions, which files it under a slot index, guarded by a
 * mutex, and waitAll blocks until no slot is empty. fetch wraps these steps for a single request.
 * The authority and credential are shared by the whole suite, while the CA file, servers and
 * sessions belong to one test.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "CurlHttpSession.h"
#include "quillora/BuildSettings.h"
#include "quillora/platform/Handle.h"
#include "support/Bytes.h"
#include "support/Patience.h"
#include "support/TemporaryDirectory.h"
#include "support/TestHosts.h"
#include "support/TestHttpsServer.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using test::HeaderList;
using test::ServerReply;
using test::sha256Hex;
using test::TestCredential;
using test::TestHttpsServer;

using test::kAuthHost;
using test::kUploadsHost;
using test::resolveEntry;
using test::urlOf;

// A null body means the request has none, which differs from an empty one. Fields not set here,
// such as progressTimeout and responseBodyLimit, keep their defaults; tests that need others set
// them on the returned request before starting it.
HttpRequest makeRequest(std::string method, std::string url, HeaderList headers = {},
                        std::shared_ptr<RequestBody> body = nullptr) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = std::move(body);
    return request;
}

// A body produced while it is sent, as a large upload's is; counts its rewinds.
class GeneratedBody final : public RequestBody {
  public:
    explicit GeneratedBody(std::uint64_t size) : size_(size) {}
    // Depends on the index alone, so the expected bytes can be computed again at any time without
    // keeping the body. Neighbouring bytes differ, so a lost or repeated byte shifts the rest and
    // changes the hash.
    static char byteAt(std::uint64_t index) {
        // The product is 64 bits wide and the cast keeps bits 11 to 18 of it. Index 0 gives 0;
        // index 1 gives 2654435761 >> 11 = 1296111, whose low byte is 0xEF; index 2 gives 0xDE.
        return static_cast<char>((index * 2654435761u) >> 11);
    }
    static std::string bytes(std::uint64_t size) {
        std::string all(size, '\0');
        for (std::uint64_t i = 0; i < size; ++i) all[i] = byteAt(i);
        return all;
    }
    std::uint64_t size() const override { return size_; }
    // Fills the buffer from the current offset and returns 0 once the body is used up. With a size
    // of 300000 and a buffer of 65536, four calls return 65536, the fifth 37856 and the sixth 0.
    std::size_t read(std::span<char> out) override {
        // The minimum is taken in 64 bits and is at most out.size(), so the cast to size_t loses
        // nothing.
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset_));
        for (std::size_t i = 0; i < count; ++i) out[i] = byteAt(offset_ + i);
        offset_ += count;
        return count;
    }
    // Moving the offset back is enough to replay the same bytes, since none of them depend on
    // earlier reads.
    bool rewind() override {
        offset_ = 0;
        ++rewinds;
        return true;
    }
    // Atomic because the test reads it on its own thread, while the session may call rewind on
    // another.
    std::atomic<int> rewinds{0};

  private:
    std::uint64_t size_;
    std::uint64_t offset_ = 0;
};

// Collects completions per request, with the thread each one ran on.
class Completions {
  public:
    struct Call {
        HttpOutcome outcome;
        std::thread::id thread;
    };
    // One slot per expected request. The number is fixed here, and an index outside it makes at()
    // throw.
    explicit Completions(std::size_t count = 1) : calls_(count) {}

    // The callback holds a plain pointer to this object, which must therefore outlive the last
    // completion. It appends instead of overwriting, so a request completed twice shows up as two
    // calls in its slot.
    std::function<void(HttpOutcome)> of(std::size_t index = 0) {
        return [this, index](HttpOutcome outcome) {
            std::lock_guard lock(mutex_);
            calls_.at(index).push_back({std::move(outcome), std::this_thread::get_id()});
            // Notified with the mutex still held: a waiter cannot return from waitAll, and then
            // destroy this object as fetch does, while notify_all is still using the condition
            // variable.
            changed_.notify_all();
        };
    }
    // Bounded, so that a lost completion fails the test instead of hanging it.
    bool waitAll() {
        // Returns true once each slot has at least one call, and false when the time runs out
        // first. It does not wait for a possible second call, so tests check the count separately.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, ::quillora::test::kPatience, [this] {
            return std::all_of(calls_.begin(), calls_.end(),
                               [](const auto& c) { return !c.empty(); });
        });
    }
    // Returns a copy made under the lock, so the caller can examine it while further completions
    // arrive.
    std::vector<Call> calls(std::size_t index = 0) const {
        std::lock_guard lock(mutex_);
        return calls_.at(index);
    }
    // Throws std::out_of_range if the slot is still empty, so call it after waitAll has succeeded.
    HttpOutcome first(std::size_t index = 0) const { return calls(index).at(0).outcome; }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<Call>> calls_;
};

// Accepts TCP connections in the kernel's backlog and never speaks: a TLS
// handshake with it never completes.
class SilentListener {
  public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroing leaves sin_port at 0, which asks the kernel for any free port and keeps test
        // runs from colliding.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The order matters: the port is chosen by bind, and getsockname then overwrites address
        // with it for the line that sets port_. The chain stops at the first call that fails.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("silent listener");
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Leaves the reply's other fields, such as action, at their defaults; handlers that want a stall
// or a cut change them on the result.
ServerReply reply(long status, std::string body, HeaderList headers = {}) {
    ServerReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

class CurlHttpSessionTest : public ::testing::Test {
  protected:
    // Runs before the first fixture object is built, which the initializer of caFile_ depends on,
    // since it reads authority_.
    static void SetUpTestSuite() {
        authority_ = new test::TestCertificateAuthority();
        // Names both hosts, so one credential passes the host name check whichever of them a test
        // uses.
        credential_ = new TestCredential(authority_->issue({kAuthHost, kUploadsHost}));
    }
    static void TearDownTestSuite() {
        delete credential_;
        delete authority_;
    }

    // The default argument is evaluated at each call, not at declaration, so credential_ is
    // already set when it is dereferenced.
    std::unique_ptr<TestHttpsServer> serve(TestHttpsServer::Handler handler,
                                           const TestCredential& credential = *credential_) {
        return std::make_unique<TestHttpsServer>(credential, std::move(handler));
    }

    // A session that trusts only the test authority and reaches each host on loopback.
    std::unique_ptr<CurlHttpSession> session(std::vector<std::string> resolve) {
        return std::make_unique<CurlHttpSession>(
            CurlHttpSession::Options{caFile_.string(), std::move(resolve)});
    }

    // Blocks until the one completion has come and returns its outcome. The checks are EXPECT
    // because ASSERT needs a function returning void; if nothing came in time, first() throws and
    // the test fails there.
    static HttpOutcome fetch(CurlHttpSession& session, HttpRequest request) {
        Completions completions;
        session.start(std::move(request), completions.of());
        EXPECT_TRUE(completions.waitAll());
        EXPECT_EQ(completions.calls().size(), 1u);
        return completions.first();
    }

    static test::TestCertificateAuthority* authority_;
    static TestCredential* credential_;
    // Must stay declared before caFile_: members are initialized in order of declaration, and
    // caFile_ writes its file into this directory.
    test::TemporaryDirectory directory_;
    std::filesystem::path caFile_ = directory_.write("ca.pem", authority_->certificatePem());
};

test::TestCertificateAuthority* CurlHttpSessionTest::authority_ = nullptr;
TestCredential* CurlHttpSessionTest::credential_ = nullptr;

// Compares whole header lists, order included, so a header added, dropped or moved on the way
// fails the case, not just a wrong value.
TEST_F(CurlHttpSessionTest, request_reaches_the_server_exactly_as_given) {
    auto server = serve([](const auto&) { return reply(200, "ok"); });
    auto http = session({resolveEntry(kAuthHost, server->port())});
    // Already percent-encoded, so it has to pass through untouched: %2B must neither turn into a
    // plus sign nor be encoded again as %252B.
    const std::string form = "client_id=&grant_type=refresh_token&refresh_token=r%2Bt%20x";
    struct Case {
        const char* what;
        std::string method;
        std::string target;
        HeaderList headers;
        std::optional<std::string> body;
        HeaderList expectedAfterHost;
    };
    // Some cases go against libcurl's habits. It treats a header given as a name, a colon and no
    // value as a request to remove that header, and it adds a form Content-Type to a POST of its
    // own accord. Here the empty header has to arrive and the missing one has to stay missing.
    const Case cases[] = {
        {"form POST",
         "POST",
         "/oauth/token",
         {{"Content-Type", "application/x-www-form-urlencoded"}},
         form,
         {{"Content-Type", "application/x-www-form-urlencoded"},
          {"Content-Length", std::to_string(form.size())}}},
        {"PUT with an empty Content-Type",
         "PUT",
         "/b/o?X-Goog-Signature=ab%2F",
         {{"Content-Type", ""}},
         "bytes",
         {{"Content-Type", ""}, {"Content-Length", "5"}}},
        {"POST with neither Content-Type nor body",
         "POST",
         "/empty",
         {},
         std::nullopt,
         {{"Content-Length", "0"}}},
        {"GET keeps the caller's order",
         "GET",
         "/order",
         {{"X-Second", "2"}, {"X-First", "1"}},
         std::nullopt,
         {{"X-Second", "2"}, {"X-First", "1"}}},
        {"DELETE", "DELETE", "/thing", {}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The server's log grows over the cases, so each one checks that exactly one entry was
        // added and takes the last.
        const std::size_t before = server->requests().size();
        std::shared_ptr<RequestBody> body;
        // Without a value the pointer stays null, so the case covers a request with no body, not
        // one with an empty string.
        if (c.body) body = std::make_shared<StringBody>(*c.body);
        const auto outcome = fetch(
            *http,
            makeRequest(c.method, urlOf(kAuthHost, server->port(), c.target), c.headers, body));
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(outcome->statusCode, 200);

        const auto requests = server->requests();
        ASSERT_EQ(requests.size(), before + 1);
        const auto& received = requests.back();
        EXPECT_EQ(received.method, c.method);
        EXPECT_EQ(received.target, c.target);
        // The client's usual pair, then exactly the request's own headers.
        HeaderList expected{{"Host", kAuthHost + ":" + std::to_string(server->port())},
                            {"User-Agent", CurlHttpSession::userAgent()},
                            {"Accept", "*/*"}};
        expected.insert(expected.end(), c.expectedAfterHost.begin(), c.expectedAfterHost.end());
        EXPECT_EQ(received.headers, expected);
        EXPECT_EQ(received.body, c.body.value_or(""));
    }
}

TEST_F(CurlHttpSessionTest, large_put_body_is_streamed_intact) {
    auto server = serve([](const auto&) { return reply(200, ""); });
    auto http = session({resolveEntry(kUploadsHost, server->port())});
    // The 7 extra bytes make 6291463, which is no multiple of a power-of-two buffer, so the last
    // block is a partial one.
    const std::uint64_t size = 6 * 1024 * 1024 + 7;
    const auto outcome = fetch(
        *http, makeRequest("PUT", urlOf(kUploadsHost, server->port(), "/clip.mp4"),
                           {{"Content-Type", "video/mp4"}}, std::make_shared<GeneratedBody>(size)));
    ASSERT_TRUE(outcome) << outcome.error().message;

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    // No Expect: the body follows the headers at once.
    const HeaderList expected{{"Host", kUploadsHost + ":" + std::to_string(server->port())},
                              {"User-Agent", CurlHttpSession::userAgent()},
                              {"Accept", "*/*"},
                              {"Content-Type", "video/mp4"},
                              {"Content-Length", std::to_string(size)}};
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].headers, expected);
    EXPECT_EQ(requests[0].body.size(), size);
    // Hashes keep a mismatch readable, where comparing the strings would print megabytes.
    EXPECT_EQ(sha256Hex(requests[0].body), sha256Hex(GeneratedBody::bytes(size)));
}

// A body whose bytes come through a pipe as a page writes them: it has none
// yet, or fails, as the pipe says.
class PipedBody final : public RequestBody {
  public:
    // Takes over the read end. It must not block: read has to come back at once when the pipe is
    // empty, or it would hold up the thread that drives the session's other transfers.
    PipedBody(int readEnd, std::uint64_t size) : fd_(readEnd), size_(size) {
        fcntl(fd_.get(), F_SETFL, O_NONBLOCK);
    }
    std::uint64_t size() const override { return size_; }
    // The pipe turns readable when bytes arrive or its write end closes, so this is what to wait
    // on after kWouldBlock.
    int waitDescriptor() const override { return fd_.get(); }
    // Tells four results apart: bytes, none yet, a failure and the end. End of file counts as the
    // end only when got_ has reached size_; with 5000 of 3145739 bytes read it is kFailed, so a
    // short body cannot pass for a whole one.
    std::size_t read(std::span<char> out) override {
        const ssize_t n = ::read(fd_.get(), out.data(), out.size());
        // Has to come before the general test for n < 0, which would turn a pipe that is merely
        // empty into a failure.
        if (n < 0 && errno == EAGAIN) return kWouldBlock;
        if (n < 0 || (n == 0 && got_ < size_)) return kFailed;
        got_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
    // Bytes taken from a pipe cannot be read again, so rewinding works only while none have been.
    bool rewind() override { return got_ == 0; }

  private:
    FileDescriptor fd_;
    std::uint64_t size_;
    std::uint64_t got_ = 0;
};

TEST_F(CurlHttpSessionTest, a_body_that_waits_for_its_bytes_holds_no_other_request_back) {
    auto server = serve([](const auto&) { return reply(200, "done"); });
    auto http = session({resolveEntry(kUploadsHost, server->port())});
    // 3145739 bytes, far more than a pipe holds by default, so the body cannot be written in full
    // before the session reads from it.
    const std::string bytes = GeneratedBody::bytes((3u << 20) + 11);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // The write end is owned here, while ends[0] passes to the PipedBody, so each descriptor has
    // one owner.
    FileDescriptor writeEnd(ends[1]);
    // A write to a pipe may take only part of the data, so the loop drops what was written and
    // goes on. It blocks while the pipe is full, which matters for the thread it is called on.
    auto writeAll = [&](std::string_view part) {
        while (!part.empty()) {
            const ssize_t n = ::write(writeEnd.get(), part.data(), part.size());
            ASSERT_GT(n, 0);
            part.remove_prefix(static_cast<std::size_t>(n));
        }
    };
    // 1000 bytes fit into the empty pipe with no reader, so this thread can be joined before the
    // upload starts.
    std::thread firstHalf([&] { writeAll(std::string_view(bytes).substr(0, 1000)); });
    firstHalf.join();
    Completions put;
    http->start(makeRequest("PUT", urlOf(kUploadsHost, server->port(), "/slow.bin"), {},
                            std::make_shared<PipedBody>(ends[0], bytes.size())),
                put.of());
    // Shown by order: while the upload waits for its page, another request is
    // answered on the same session.
    const auto other = fetch(*http, makeRequest("GET", urlOf(kUploadsHost, server->port(), "/x")));
    ASSERT_TRUE(other) << other.error().message;
    // The body still lacks 3144739 bytes at this point, so a completion now could only mean that
    // the upload was cut short or failed.
    EXPECT_TRUE(put.calls().empty()) << "the upload ended before its bytes came";
    // On its own thread because the writes block until the session drains the pipe, and this
    // thread has to be in waitAll, whose wait is bounded.
    std::thread rest([&] { writeAll(std::string_view(bytes).substr(1000)); });
    ASSERT_TRUE(put.waitAll());
    rest.join();
    ASSERT_TRUE(put.first()) << put.first().error().message;
    EXPECT_EQ(put.first()->statusCode, 200);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The log's order is not relied on: the PUT started first, but the GET was answered first.
    const auto& upload = requests[0].method == "PUT" ? requests[0] : requests[1];
    EXPECT_EQ(sha256Hex(upload.body), sha256Hex(bytes));

    // A body that fails midway aborts its request: never completed with other bytes.
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    writeEnd = FileDescriptor(ends[1]);
    Completions failed;
    http->start(makeRequest("PUT", urlOf(kUploadsHost, server->port(), "/broken.bin"), {},
                            std::make_shared<PipedBody>(ends[0], bytes.size())),
                failed.of());
    // 5000 bytes fit into the pipe, so no second thread is needed.
    writeAll(std::string_view(bytes).substr(0, 5000));
    // With the write end closed, the body reads end of file after 5000 bytes and returns kFailed.
    writeEnd.reset();
    ASSERT_TRUE(failed.waitAll());
    ASSERT_FALSE(failed.first());
    EXPECT_EQ(failed.first().error().code, ErrorCode::transport);
    // Still the two requests from the first half: the server has not recorded the broken upload as
    // a request.
    EXPECT_EQ(server->requests().size(), 2u);
}

TEST_F(CurlHttpSessionTest, statuses_and_bodies_arrive_unchanged) {
    const std::pair<long, std::string> answers[] = {
        {200, "plain text"},
        {201, R"({"name":"clip.mov"})"},
        {400, R"({"error":"invalid_grant"})"},
        {401, ""},
        {503, "<html><body><h1>503 Service Unavailable</h1></body></html>"},
    };
    // The target chooses the answer, so /503 gets the 503 entry. A target that matches none gets
    // 500, which is not in the table and so fails the status check.
    auto server = serve([&](const test::ReceivedRequest& request) {
        const long status = std::stol(request.target.substr(1));
        for (const auto& [code, body] : answers) {
            if (code == status) return reply(code, body, {{"Content-Type", "text/html"}});
        }
        return reply(500, "");
    });
    auto http = session({resolveEntry(kAuthHost, server->port())});
    // A slot for each answer lets the requests run together and still be matched to their own
    // results.
    Completions completions(std::size(answers));
    for (std::size_t i = 0; i < std::size(answers); ++i) {
        const std::string target = "/" + std::to_string(answers[i].first);
        http->start(makeRequest("GET", urlOf(kAuthHost, server->port(), target)),
                    completions.of(i));
    }
    ASSERT_TRUE(completions.waitAll());
    for (std::size_t i = 0; i < std::size(answers); ++i) {
        SCOPED_TRACE(answers[i].first);
        const auto outcome = completions.first(i);
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(outcome->statusCode, answers[i].first);
        EXPECT_EQ(outcome->body, answers[i].second);
        EXPECT_FALSE(outcome->bodyTruncated);
    }
}

TEST_F(CurlHttpSessionTest, redirects_are_not_followed) {
    // A server that would really answer: its certificate covers the second host and the session
    // can resolve it. A followed redirect would therefore succeed and be counted, which gives the
    // zero connections at the end their meaning.
    auto elsewhere = serve([](const auto&) { return reply(200, "followed"); });
    const std::string location = urlOf(kUploadsHost, elsewhere->port(), "/elsewhere");
    auto server = serve([&](const test::ReceivedRequest& request) {
        return reply(std::stol(request.target.substr(1)), "moved", {{"Location", location}});
    });
    auto http = session(
        {resolveEntry(kAuthHost, server->port()), resolveEntry(kUploadsHost, elsewhere->port())});
    // 307 and 308 are included because they ask the client to repeat the same method and body,
    // here a PUT with a payload.
    for (long status : {301L, 302L, 303L, 307L, 308L}) {
        SCOPED_TRACE(status);
        const auto outcome = fetch(
            *http,
            makeRequest("PUT", urlOf(kAuthHost, server->port(), "/" + std::to_string(status)),
                        {{"Content-Type", "text/plain"}}, std::make_shared<StringBody>("payload")));
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(outcome->statusCode, status);
        EXPECT_EQ(outcome->body, "moved");
    }
    EXPECT_EQ(elsewhere->connectionsAccepted(), 0u);
}

TEST_F(CurlHttpSessionTest, progress_time_out_ends_only_transfers_that_stall) {
    // Covers a stall before HTTP begins; /never stalls ahead of the response and /stall after 10
    // of its 100 body bytes.
    SilentListener silent;
    auto server = serve([](const test::ReceivedRequest& request) {
        ServerReply r = reply(200, std::string(100, 'x'));
        if (request.target == "/never") r.action = ServerReply::Action::neverAnswer;
        if (request.target == "/stall") {
            r.action = ServerReply::Action::stallMidBody;
            r.bytesBeforeCut = 10;
        }
        if (request.target == "/drip") {
            // Slower in total than the time-out (4 s), but a byte moves every
            // 100 ms: a loaded machine would have to stop either side for 2 s.
            r.action = ServerReply::Action::drip;
            r.body = std::string(40, 'd');
            r.dripInterval = 100ms;
        }
        return r;
    });
    auto http = session({resolveEntry(kAuthHost, server->port()),
                         resolveEntry("silent.quillora.test", silent.port())});
    // The order counts: the loop below expects indexes 0 to 2 to fail, and index 3, the drip, is
    // checked on its own as a success.
    const std::string urls[] = {
        urlOf("silent.quillora.test", silent.port(), "/handshake"),
        urlOf(kAuthHost, server->port(), "/never"),
        urlOf(kAuthHost, server->port(), "/stall"),
        urlOf(kAuthHost, server->port(), "/drip"),
    };
    Completions completions(std::size(urls));
    for (std::size_t i = 0; i < std::size(urls); ++i) {
        auto request = makeRequest("GET", urls[i]);
        // Limits the time without progress, not the length of the transfer. The drip needs about
        // 40 times 100 ms, twice this value, and must still succeed.
        request.progressTimeout = 2s;
        http->start(std::move(request), completions.of(i));
    }
    ASSERT_TRUE(completions.waitAll());
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(urls[i]);
        const auto outcome = completions.first(i);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, ErrorCode::transport);
    }
    const auto dripped = completions.first(3);
    ASSERT_TRUE(dripped) << dripped.error().message;
    EXPECT_EQ(dripped->body, std::string(40, 'd'));
}

// The status has already arrived when the connection is cut after 1000 of 100000 bytes. The
// outcome must still be an error, not a 200 with a short body.
TEST_F(CurlHttpSessionTest, reset_mid_body_is_a_transport_error) {
    auto server = serve([](const auto&) {
        ServerReply r = reply(200, std::string(100'000, 'x'));
        r.action = ServerReply::Action::resetMidBody;
        r.bytesBeforeCut = 1000;
        return r;
    });
    auto http = session({resolveEntry(kUploadsHost, server->port())});
    const auto outcome =
        fetch(*http, makeRequest("PUT", urlOf(kUploadsHost, server->port(), "/clip"), {},
                                 std::make_shared<StringBody>("bytes")));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, ErrorCode::transport);
}

TEST_F(CurlHttpSessionTest, untrusted_certificates_are_refused_without_leaking_the_request) {
    test::TestCertificateAuthority stranger("Somebody Else's CA");
    // The cases fail for different reasons: the first two have no chain to the authority in the CA
    // file, while the third has one and is refused for its host name alone.
    const struct {
        const char* what;
        TestCredential credential;
    } cases[] = {
        {"self-signed", test::selfSignedCredential({kAuthHost})},
        {"signed by another authority", stranger.issue({kAuthHost})},
        {"issued for another host name", authority_->issue({"other.quillora.test"})},
    };
    // Sent in both the URL and the body, so the check on the error message covers either way it
    // could get in.
    const std::string secret = "rt-7f3a9c-secret";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto server =
            serve([](const auto&) { return reply(200, "should not be reached"); }, c.credential);
        auto http = session({resolveEntry(kAuthHost, server->port())});
        const auto outcome = fetch(
            *http,
            makeRequest("POST", urlOf(kAuthHost, server->port(), "/token?refresh_token=" + secret),
                        {{"Content-Type", "application/x-www-form-urlencoded"}},
                        std::make_shared<StringBody>("refresh_token=" + secret)));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, ErrorCode::transport);
        // Checked without printing the text, which is what must stay clean.
        EXPECT_TRUE(outcome.error().message.find(secret) == std::string::npos);
        // The handshake ends before any HTTP is sent, so the server has no request to record.
        EXPECT_TRUE(server->requests().empty());
    }
}

TEST_F(CurlHttpSessionTest, response_body_over_the_limit_is_truncated_and_the_transfer_completes) {
    // The limit is inclusive: 16 bytes with a limit of 16 arrive whole, 17 are cut to 16 and
    // flagged. A limit of 0 gives an empty body with the flag set, and the last case keeps 1048576
    // of 3145729 bytes.
    const struct {
        std::size_t limit;
        std::size_t size;
        bool truncated;
    } cases[] = {
        {16, 16, false},
        {16, 17, true},
        {0, 5, true},
        {1 << 20, 3 * (1 << 20) + 1, true},
    };
    auto server = serve([](const test::ReceivedRequest& request) {
        // The number in the target is the size of the body, so /17 returns 17 generated bytes.
        return reply(200, GeneratedBody::bytes(std::stoul(request.target.substr(1))));
    });
    auto http = session({resolveEntry(kAuthHost, server->port())});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
        auto request =
            makeRequest("GET", urlOf(kAuthHost, server->port(), "/" + std::to_string(c.size)));
        request.responseBodyLimit = c.limit;
        const auto outcome = fetch(*http, std::move(request));
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(outcome->statusCode, 200);
        EXPECT_EQ(outcome->bodyTruncated, c.truncated);
        EXPECT_EQ(outcome->body.size(), std::min(c.limit, c.size));
        // Confirms that the part kept is the beginning of the body. Comparing inside EXPECT_TRUE
        // keeps up to a megabyte of binary data out of a failure message.
        EXPECT_TRUE(outcome->body == GeneratedBody::bytes(std::min(c.limit, c.size)));
    }
}

TEST_F(CurlHttpSessionTest, many_requests_at_once_each_complete_once_with_their_own_answer) {
    auto server = serve([](const test::ReceivedRequest& request) {
        // Long enough that the requests overlap.
        std::this_thread::sleep_for(50ms);
        return reply(200, "answer to " + request.target);
    });
    constexpr std::size_t count = 32;
    // Declared before the session and so destroyed after it, because the callbacks write into it.
    Completions completions(count);
    auto http = session({resolveEntry(kAuthHost, server->port())});
    for (std::size_t i = 0; i < count; ++i) {
        http->start(makeRequest("GET", urlOf(kAuthHost, server->port(), "/" + std::to_string(i))),
                    completions.of(i));
    }
    ASSERT_TRUE(completions.waitAll());
    // Once the session is gone no completion can still come: count them now.
    http.reset();
    std::set<std::thread::id> threads;
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const auto calls = completions.calls(i);
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_TRUE(calls[0].outcome) << calls[0].outcome.error().message;
        // The answer repeats the target, so results swapped between requests would show, even
        // though each request completed once.
        EXPECT_EQ(calls[0].outcome->body, "answer to /" + std::to_string(i));
        threads.insert(calls[0].thread);
    }
    // One id over 32 requests means that the callbacks share a thread, and the next check shows
    // that it is not the one that called start.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(CurlHttpSessionTest, connections_are_reused) {
    auto server = serve([](const auto&) { return reply(200, "ok"); });
    auto http = session({resolveEntry(kAuthHost, server->port())});
    for (int i = 0; i < 3; ++i) {
        const auto outcome =
            fetch(*http, makeRequest("POST", urlOf(kAuthHost, server->port(), "/token"),
                                     {{"Content-Type", "application/x-www-form-urlencoded"}},
                                     std::make_shared<StringBody>("a=b")));
        ASSERT_TRUE(outcome) << outcome.error().message;
    }
    // Three requests over one connection: each later one must have found the earlier connection
    // still open.
    EXPECT_EQ(server->connectionsAccepted(), 1u);
}

TEST_F(CurlHttpSessionTest, a_kept_alive_connection_that_dies_is_retried_with_the_whole_body) {
    auto server = serve([](const test::ReceivedRequest& request) {
        ServerReply r = reply(200, "stored");
        // The connection dies under the second request, as when the server
        // closes an idle connection just as the client reuses it.
        if (request.target == "/second" && request.connection == 1) {
            r.action = ServerReply::Action::closeWithoutAnswer;
        }
        return r;
    });
    auto http = session({resolveEntry(kUploadsHost, server->port())});
    // Its purpose is to leave an open connection behind, since the case under test needs a reused
    // one.
    ASSERT_TRUE(fetch(*http, makeRequest("GET", urlOf(kUploadsHost, server->port(), "/first"))));

    const std::uint64_t size = 300'000;
    auto body = std::make_shared<GeneratedBody>(size);
    const auto outcome =
        fetch(*http, makeRequest("PUT", urlOf(kUploadsHost, server->port(), "/second"),
                                 {{"Content-Type", "video/mp4"}}, body));
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->body, "stored");

    const auto requests = server->requests();
    // /first and the lost /second on connection 1, then /second again on connection 2.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].connection, 1u);
    EXPECT_EQ(requests[2].connection, 2u);
    EXPECT_EQ(requests[2].target, "/second");
    EXPECT_EQ(sha256Hex(requests[2].body), sha256Hex(GeneratedBody::bytes(size)));
    // At least one, not exactly one: what counts is that the body was taken back to its start,
    // which the hash above confirms.
    EXPECT_GE(body->rewinds.load(), 1);
}

TEST_F(CurlHttpSessionTest, unsafe_requests_are_refused_before_anything_is_sent) {
    auto server = serve([](const auto&) { return reply(200, "ok"); });
    auto http = session({resolveEntry(kAuthHost, server->port())});
    // Each case has one malformed part and is otherwise an ordinary request, so the refusal can be
    // put down to that part. The first two would add a header line of their own if sent as given.
    const struct {
        const char* what;
        std::string method;
        HeaderList headers;
    } cases[] = {
        {"a line break in a value",
         "PUT",
         {{"Content-Type", "text/plain\r\nAuthorization: Bearer x"}}},
        {"a bare line feed in a value", "PUT", {{"Content-Type", "text/plain\nX-Injected: 1"}}},
        {"a blank in a name", "PUT", {{"Content Type", "text/plain"}}},
        {"an empty name", "PUT", {{"", "text/plain"}}},
        {"a blank in the method", "PU T", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome =
            fetch(*http, makeRequest(c.method, urlOf(kAuthHost, server->port(), "/x"), c.headers,
                                     std::make_shared<StringBody>("bytes")));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, ErrorCode::invalidInput);
    }
    // Counts connections, not requests, and so shows that the refusal came before the server was
    // even contacted.
    EXPECT_EQ(server->connectionsAccepted(), 0u);
}

TEST_F(CurlHttpSessionTest, user_agent_names_the_panel_and_its_version) {
    const std::string agent = CurlHttpSession::userAgent();
    EXPECT_TRUE(
        agent.starts_with(std::string("QuilloraWorkflowExtension/") + QUILLORA_VERSION + " "))
        << agent;
    // The leading blank makes sure that the libcurl part is a separate token, not the tail of
    // another word.
    EXPECT_NE(agent.find(" libcurl/"), std::string::npos) << agent;
}

TEST_F(CurlHttpSessionTest, credentials_of_the_url_or_of_a_netrc_are_never_sent) {
    auto server = serve([](const auto&) { return reply(200, "ok"); });
    auto http = session({resolveEntry(kAuthHost, server->port())});
    const std::string hostPort = kAuthHost + ":" + std::to_string(server->port());
    // A .netrc in HOME that names the host, as a user may have for other tools.
    const auto home = directory_.path() / "home";
    std::filesystem::create_directories(home);
    directory_.write("home/.netrc",
                     "machine " + kAuthHost + " login netrc-user password netrc-pw\n");
    const char* oldHome = std::getenv("HOME");
    // Copied because setenv may invalidate the pointer from getenv. Afterwards oldHome serves only
    // to tell an unset HOME from an empty one.
    const std::string savedHome = oldHome ? oldHome : "";
    // HOME belongs to the whole process, so it is put back at the end for the tests that follow.
    setenv("HOME", home.c_str(), 1);

    // The last case has no user information, which leaves the .netrc entry as the one possible
    // source of credentials.
    const struct {
        const char* what;
        std::string authority;
    } cases[] = {
        {"user and password", "user:pw@" + hostPort},
        {"user only", "user@" + hostPort},
        {"empty password", "user:@" + hostPort},
        {"login options", "user;AUTH=PLAIN:pw@" + hostPort},
        {"no user information, a .netrc entry", hostPort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = server->requests().size();
        const auto outcome =
            fetch(*http, makeRequest("POST", "https://" + c.authority + "/oauth/token?x=1",
                                     {{"Content-Type", "application/x-www-form-urlencoded"}},
                                     std::make_shared<StringBody>("a=b")));
        ASSERT_TRUE(outcome) << outcome.error().message;
        const auto requests = server->requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().target, "/oauth/token?x=1");
        // The list is compared in full, so an Authorization header would fail it. Host must also
        // appear without the user part of the URL.
        EXPECT_EQ(requests.back().headers,
                  (HeaderList{{"Host", hostPort},
                              {"User-Agent", CurlHttpSession::userAgent()},
                              {"Accept", "*/*"},
                              {"Content-Type", "application/x-www-form-urlencoded"},
                              {"Content-Length", "3"}}));
    }
    if (oldHome) {
        setenv("HOME", savedHome.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
}

TEST_F(CurlHttpSessionTest, destroying_the_session_completes_requests_under_way_once) {
    auto server = serve([](const auto&) {
        ServerReply r;
        r.action = ServerReply::Action::neverAnswer;
        return r;
    });
    Completions completions;
    auto http = session({resolveEntry(kAuthHost, server->port())});
    auto request = makeRequest("GET", urlOf(kAuthHost, server->port(), "/never"));
    // Longer than the test waits, so a time-out cannot be what completes the request.
    request.progressTimeout = 600s;
    http->start(std::move(request), completions.of());
    // Makes sure that the request is really under way, not still queued, when the session goes.
    ASSERT_TRUE(server->waitForRequests(1, ::quillora::test::kPatience));
    http.reset();
    // Read without waiting: the completion must have run by the time the destructor returns. Its
    // code is failed, where a network fault would give transport.
    const auto calls = completions.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_FALSE(calls[0].outcome);
    EXPECT_EQ(calls[0].outcome.error().code, ErrorCode::failed);
}

// Threads of this process that drive a session's transfers, right now.
std::size_t threadCount() {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::string name;
        std::getline(std::ifstream(it->path() / "comm"), name);
        if (name == CurlHttpSession::kWorkerThreadName) ++count;
    }
    return count;
}

TEST_F(CurlHttpSessionTest, a_completion_may_release_the_last_reference_to_the_session) {
    auto server = serve([](const auto&) { return reply(200, "ok"); });
    Completions completions(2);
    // Taken before the session exists, because workers of earlier tests might still be running and
    // must not be blamed on this one.
    const auto threadsBefore = threadCount();
    std::shared_ptr<CurlHttpSession> http = session({resolveEntry(kAuthHost, server->port())});
    // start has to be called after http has been moved into the callback, which leaves http itself
    // empty.
    CurlHttpSession& raw = *http;
    // The session is then destroyed on its own worker thread, which must neither
    // join itself nor lose the other request.
    auto release = [keep = std::move(http), done = completions.of(0)](HttpOutcome outcome) mutable {
        // Drops the last reference from inside the callback. done is a separate capture that does
        // not depend on the session, so it can still be called afterwards.
        keep.reset();
        done(std::move(outcome));
    };
    auto request = makeRequest("GET", urlOf(kAuthHost, server->port(), "/last"));
    auto other = makeRequest("GET", urlOf(kAuthHost, server->port(), "/other"));
    other.progressTimeout = 600s;
    // Has to come before the other start: once that one is under way its completion may destroy
    // the session at any moment, and raw would dangle.
    raw.start(std::move(other), completions.of(1));
    raw.start(std::move(request), std::move(release));
    ASSERT_TRUE(completions.waitAll());
    EXPECT_TRUE(completions.first(0));
    // Only the count is checked, since this request may be answered or be ended by the session's
    // destruction, depending on timing.
    EXPECT_EQ(completions.calls(1).size(), 1u);
    // The worker then finishes on its own; the test waits for it, or the
    // process could end while it still frees its connections.
    const auto deadline = std::chrono::steady_clock::now() + ::quillora::test::kPatience;
    while (threadCount() > threadsBefore && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // At most, not equal: a worker left from an earlier test may have ended in the meantime.
    EXPECT_LE(threadCount(), threadsBefore);
}

}  // namespace
}  // namespace quillora
