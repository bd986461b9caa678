/*
 * Serves scripted HTTPS/1.1 answers on the loopback interface and records what clients send. The
 * constructor prepares the TLS context and the listening socket, then starts a thread that accepts
 * connections and gives each its own thread in `serve`. There a `RequestReader` parses the head,
 * the option callbacks decide how the body is read, a `BodySink` keeps or hashes it, and the
 * handler's reply goes out through `perform`. `mutex_` guards the stop flag, the counters, the
 * open sockets, the threads and the recorded requests; `changed_` announces both new requests and
 * the stop. The destructor relies on a fixed order: flag, accept thread, then connections.
 */
#include "support/TestHttpsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

#include "support/Bytes.h"
#include "support/OpenSslHandle.h"

namespace quillora::test {
namespace {

using SslContext = OpenSslHandle<SSL_CTX, SSL_CTX_free>;
using Ssl = OpenSslHandle<SSL, SSL_free>;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The sizes are compared first because `std::equal` takes its length from `a` alone and would
// otherwise read past a shorter `b`.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

// The result points into `text`, so it must not outlive it; text of blanks alone gives an empty
// view.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

using DigestContext = OpenSslHandle<EVP_MD_CTX, EVP_MD_CTX_free>;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test server: ") + what);
}

// Where a request's body goes: kept, or only counted and hashed.
class BodySink {
  public:
    // `digest_` stays null unless hashing is asked for, and `add` and `finish` take null to mean
    // that there is nothing to hash.
    BodySink(ReceivedRequest& request, const ServerOptions& options)
        : request_(request), keep_(options.keepBodies) {
        if (options.hashBodies) {
            digest_.reset(EVP_MD_CTX_new());
            require(digest_ && EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) == 1,
                    "sha256");
        }
    }

    void add(std::string_view bytes) {
        request_.bodyLength += bytes.size();
        if (keep_) request_.body.append(bytes);
        if (digest_) EVP_DigestUpdate(digest_.get(), bytes.data(), bytes.size());
    }

    // Ends the digest, so it is called once, after the last `add`. For a body that was cut or
    // broke off, the hash covers the bytes that did arrive.
    void finish() {
        if (!digest_) return;
        unsigned char value[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(digest_.get(), value, &length);
        request_.bodySha256 = hexOf({reinterpret_cast<const char*>(value), length});
    }

  private:
    ReceivedRequest& request_;
    const bool keep_;
    DigestContext digest_;
};

// Reads requests off one TLS connection.
class RequestReader {
  public:
    RequestReader(SSL* ssl, const ServerOptions& options) : ssl_(ssl), options_(options) {}

    // The next request's head, its body not yet read.
    std::optional<ReceivedRequest> head() {
        // The buffer is searched before the connection is read, since a pipelined request may
        // already lie there whole. More than 1 MiB without a blank line ends the connection, as
        // does a failed read.
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (buffer_.size() > (1 << 20) || !fill()) return std::nullopt;
        }
        const std::string head = buffer_.substr(0, end);
        // Drops the head and its blank line; what remains is the start of the body, which `take`
        // and `takeLine` use up first.
        buffer_.erase(0, end + 4);

        ReceivedRequest request;
        std::string_view rest = head;
        auto takeLine = [&rest] {
            const auto eol = rest.find("\r\n");
            std::string_view line = rest.substr(0, eol);
            // The last header line has no line break left, because the head was cut just before
            // the blank line. `eol` is then npos: the line takes all that remains and `rest`
            // becomes empty, which ends the header loop.
            rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
            return line;
        };
        const std::string_view requestLine = takeLine();
        const auto firstSpace = requestLine.find(' ');
        const auto lastSpace = requestLine.rfind(' ');
        // The target lies between the first and the last space: in "GET /a HTTP/1.1" they are at 3
        // and 6, so two characters from 4 give "/a". A line with one space or none makes both
        // positions equal and is refused.
        if (firstSpace == std::string_view::npos || lastSpace == firstSpace) return std::nullopt;
        request.method = requestLine.substr(0, firstSpace);
        request.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
        while (!rest.empty()) {
            const std::string_view line = takeLine();
            // Splitting at the first colon keeps later ones in the value, such as the port in
            // "Host: quillora.test:8443".
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) return std::nullopt;
            request.headers.emplace_back(std::string(line.substr(0, colon)),
                                         std::string(trimmed(line.substr(colon + 1))));
        }
        return request;
    }

    // Reads the body of `request`, or only its first `cutAfter` bytes. With
    // `midway`, calls it after `midwayAt` bytes of a body with a length, and
    // reads on when it returns true.
    bool body(ReceivedRequest& request, std::optional<std::uint64_t> cutAfter,
              std::optional<std::uint64_t> midwayAt = {},
              const std::function<bool()>& midway = {}) {
        BodySink sink(request, options_);
        bool complete;
        const auto encoding = request.header("Transfer-Encoding");
        // Chunked encoding wins over a Content-Length, and neither `cutAfter` nor `midway` has any
        // effect on it.
        if (encoding && sameName(*encoding, "chunked")) {
            complete = readChunked(sink);
        } else if (const auto length = request.header("Content-Length")) {
            std::uint64_t count = std::stoull(*length);
            if (cutAfter && *cutAfter < count) {
                // Lowering the count lets a cut body still finish as complete, so `serve` must
                // look at `cut`. With a length of 100, a `cutAfter` of 40 reads 40 bytes and sets
                // the flag; a `cutAfter` of 100 changes nothing.
                count = *cutAfter;
                request.cut = true;
            }
            if (midway && midwayAt && *midwayAt < count) {
                // For 100 bytes and a `midwayAt` of 30 this reads 30, calls `midway`, then reads
                // 70; a false from any step skips the rest. When `midwayAt` is not below the
                // count, possibly lowered above, `midway` is not called at all and `serve` replies
                // after the body as usual.
                complete = take(*midwayAt, &sink) && midway() && take(count - *midwayAt, &sink);
            } else {
                complete = take(count, &sink);
            }
        } else {
            // A request with neither header has no body, as is usual for GET.
            complete = true;
        }
        sink.finish();
        return complete;
    }

    // Reads and drops everything until the peer closes or the socket is shut down.
    void drain() {
        while (fill()) buffer_.clear();
    }

  private:
    // Appends, so bytes not yet used stay in front. False covers a closed connection, an error and
    // the destructor's shutdown alike.
    bool fill() {
        char chunk[16 * 1024];
        const int got = SSL_read(ssl_, chunk, sizeof chunk);
        if (got <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    // Hands the next `count` bytes to `sink` (or drops them when it is null),
    // reading past the buffer straight off the connection.
    bool take(std::uint64_t count, BodySink* sink) {
        // The minimum is taken in 64 bits before the cast, so a huge `count` is not truncated
        // first.
        const auto buffered =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer_.size()));
        if (sink) sink->add(std::string_view(buffer_).substr(0, buffered));
        buffer_.erase(0, buffered);
        count -= buffered;
        char chunk[16 * 1024];
        // If the loop runs, the buffer has been emptied, so surplus bytes can be appended in
        // order. With 10 bytes wanted, 4 buffered and 20 read, 6 go to the sink and 14 to the
        // buffer.
        while (count > 0) {
            const int got = SSL_read(ssl_, chunk, sizeof chunk);
            if (got <= 0) return false;
            const auto used = static_cast<std::size_t>(std::min<std::uint64_t>(count, got));
            if (sink) sink->add(std::string_view(chunk, used));
            // Bytes of a pipelined next request stay for the next head.
            buffer_.append(chunk + used, static_cast<std::size_t>(got) - used);
            count -= used;
        }
        return true;
    }

    bool takeLine(std::string& line) {
        std::size_t eol;
        while ((eol = buffer_.find("\r\n")) == std::string::npos) {
            if (!fill()) return false;
        }
        line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 2);
        return true;
    }

    bool readChunked(BodySink& sink) {
        for (;;) {
            std::string line;
            if (!takeLine(line)) return false;
            // Parsing in base 16 stops at the first character that is no hex digit, which skips a
            // chunk extension: "1a;x" gives 26.
            const std::size_t size = std::stoull(line, nullptr, 16);
            if (size == 0) break;
            // The line break after a chunk's data belongs to the framing, so its two bytes are
            // dropped and not counted in the body.
            if (!take(size, &sink) || !take(2, nullptr)) return false;
        }
        // Trailer lines are read and thrown away up to the empty line; leaving them in the buffer
        // would spoil the next request's head.
        for (std::string trailer;;) {
            if (!takeLine(trailer)) return false;
            if (trailer.empty()) return true;
        }
    }

    SSL* ssl_;
    const ServerOptions& options_;
    std::string buffer_;
};

// Empty input succeeds without calling `SSL_write`, for which a length of zero is not defined; a
// reply without `paddingEnd` depends on this.
bool writeAll(SSL* ssl, std::string_view bytes) {
    while (!bytes.empty()) {
        const int wrote = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (wrote <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

std::string responseHead(const ServerReply& reply) {
    std::string head;
    for (long status : reply.interimStatuses) {
        // Each interim answer ends with its own blank line, so the client reads it as a separate
        // head before the final one.
        head += "HTTP/1.1 " + std::to_string(status) + " Interim\r\n\r\n";
    }
    head += "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
        hasLength = hasLength || sameName(name, "Content-Length");
    }
    if (!hasLength) {
        // Announces the full length even when `perform` will write just part of the body, which is
        // how a client can tell that a stalled or reset answer is incomplete. A body of 2, padding
        // of 5 and an end of 1 give 8.
        const std::uint64_t length = reply.body.size() + reply.padding + reply.paddingEnd.size();
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    return head + "\r\n";
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) return value;
    }
    return std::nullopt;
}

// Keeps the OpenSSL types out of the header.
struct TestHttpsServer::Context {
    SslContext ssl;
};

TestHttpsServer::TestHttpsServer(const TestCredential& credential, Handler handler,
                                 ServerOptions options)
    : handler_(std::move(handler)),
      options_(std::move(options)),
      context_(std::make_unique<Context>()) {
    // A write to a connection the client has closed must fail, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);

    context_->ssl.reset(SSL_CTX_new(TLS_server_method()));
    require(context_->ssl != nullptr, "SSL_CTX_new");
    SSL_CTX_set_min_proto_version(context_->ssl.get(), TLS1_2_VERSION);
    // The memory BIO reads the credential's bytes in place, which is enough because parsing ends
    // within the constructor.
    Bio certificateBio(BIO_new_mem_buf(credential.certificatePem.data(),
                                       static_cast<int>(credential.certificatePem.size())));
    Certificate certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
    Bio keyBio(BIO_new_mem_buf(credential.privateKeyPem.data(),
                               static_cast<int>(credential.privateKeyPem.size())));
    Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    require(certificate && key, "bad credential");
    // The certificate goes first, so that OpenSSL checks the key against it and refuses a pair
    // that does not match. The context holds its own references, so the local handles may free
    // theirs.
    require(SSL_CTX_use_certificate(context_->ssl.get(), certificate.get()) == 1 &&
                SSL_CTX_use_PrivateKey(context_->ssl.get(), key.get()) == 1,
            "credential refused");

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // The port stays zero, which asks the system for a free one; `getsockname` reads back which it
    // chose. Since `listen` comes before the constructor returns, a client may connect at once.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 128) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // `close` may overwrite `errno`, so it is saved first. The socket is closed by hand
        // because a constructor that throws gets no destructor call.
        const int error = errno;
        ::close(listenFd_);
        throw std::system_error(error, std::generic_category(), "listen");
    }
    port_ = ntohs(address.sin_port);
    // Comes last, because the new thread uses the context and the socket straight away.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestHttpsServer::~TestHttpsServer() {
    {
        std::lock_guard lock(mutex_);
        // Must be set before the listening socket is shut down: `acceptLoop` retries a failed
        // accept unless it sees this flag.
        stopping_ = true;
    }
    changed_.notify_all();
    // Shutting the sockets down wakes every thread blocked in accept, read or write.
    ::shutdown(listenFd_, SHUT_RDWR);
    // Once this thread has ended, no connection can be added, so the sockets and threads collected
    // below are complete.
    acceptThread_.join();
    ::close(listenFd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
        // The threads are joined outside the lock because `serve` needs `mutex_` to finish.
        threads.swap(connectionThreads_);
    }
    for (auto& thread : threads) thread.join();
}

std::vector<ReceivedRequest> TestHttpsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t TestHttpsServer::connectionsAccepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

bool TestHttpsServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The condition also covers requests that came before the call. Requests are normally recorded
    // before they are answered, so true does not mean that the client has its reply.
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void TestHttpsServer::acceptLoop() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex_);
        if (stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) continue;
        const std::size_t connection = ++accepted_;
        // Registered before the thread starts, so that the destructor can shut the socket down
        // however early it comes.
        openFds_.insert(fd);
        connectionThreads_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

void TestHttpsServer::serve(int fd, std::size_t connection) {
    bool reset = false;
    Ssl ssl(SSL_new(context_->ssl.get()));
    // A failed handshake, as when the client rejects the certificate, records no request, though
    // the connection has been counted.
    if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
        RequestReader reader(ssl.get(), options_);
        while (auto request = reader.head()) {
            request->connection = connection;
            std::optional<std::uint64_t> cutAfter;
            if (options_.cutRequestBody) cutAfter = options_.cutRequestBody(*request);
            std::optional<std::uint64_t> stopAfter;
            if (options_.stopReadingRequestBody)
                stopAfter = options_.stopReadingRequestBody(*request);
            // Stopping shares the path of cutting and wins when both are set; `cut` is turned into
            // `stalled` after the body has been read.
            if (stopAfter) cutAfter = stopAfter;
            const auto earlyAt =
                options_.answerBeforeBody ? options_.answerBeforeBody(*request) : std::nullopt;
            const auto pauseAt =
                options_.pauseRequestBody ? options_.pauseRequestBody(*request) : std::nullopt;
            ServerReply reply;
            bool answered = false;
            std::function<bool()> midway;
            if (earlyAt) {
                // Runs inside `reader.body`, on this thread, so capturing locals by reference is
                // sound. The handler sees the request with just the first part of its body.
                midway = [&] {
                    reply = replyTo(*request);
                    answered = true;
                    request->answeredEarly = true;
                    return perform(ssl.get(), reply, reset);
                };
            } else if (pauseAt && options_.whilePaused) {
                midway = [&] {
                    options_.whilePaused();
                    return true;
                };
            }
            if (!reader.body(*request, cutAfter, earlyAt ? earlyAt : pauseAt, midway)) {
                if (options_.keepUnfinished) {
                    request->unfinished = true;
                    std::lock_guard lock(mutex_);
                    requests_.push_back(*request);
                }
                changed_.notify_all();
                break;
            }
            if (stopAfter && request->cut) {
                request->cut = false;
                request->stalled = true;
            }
            {
                // Recorded before the usual reply is sent, so a client that has such an answer
                // will find its request in `requests()`.
                std::lock_guard lock(mutex_);
                requests_.push_back(*request);
            }
            changed_.notify_all();
            if (request->cut) {
                reset = true;
                break;
            }
            if (request->stalled) {
                // Waits in short turns without reading, which keeps the socket open and the
                // client's writes unanswered until the server stops.
                while (pause(std::chrono::milliseconds(100))) {
                }
                break;
            }
            // The reply already went out from `midway`; another would be taken for the answer to
            // the next request.
            if (answered) continue;
            reply = replyTo(*request);
            if (!perform(ssl.get(), reply, reset)) {
                // These two promise silence, not a close, so the connection is read until the
                // client leaves or the server stops. The other failures close at once.
                if (reply.action == ServerReply::Action::neverAnswer ||
                    reply.action == ServerReply::Action::stallMidBody) {
                    reader.drain();
                }
                break;
            }
        }
        // Sends the TLS close notice for an orderly end, which has no place before a reset.
        if (!reset) SSL_shutdown(ssl.get());
    }
    if (reset) {
        // Closing with a zero linger time sends a reset instead of a FIN.
        linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    {
        std::lock_guard lock(mutex_);
        // Removed before the close, since the system may give the same number to a new socket,
        // which the destructor would then shut down by mistake.
        openFds_.erase(fd);
    }
    ::close(fd);
}

// An exception that left a connection's thread would end the whole test program, so a throwing
// handler becomes an empty 500 answer.
ServerReply TestHttpsServer::replyTo(const ReceivedRequest& request) {
    try {
        return handler_(request);
    } catch (...) {
        ServerReply failed;
        failed.status = 500;
        return failed;
    }
}

// Carries out the reply; false when the connection must end afterwards.
bool TestHttpsServer::perform(void* handle, const ServerReply& reply, bool& reset) {
    SSL* ssl = static_cast<SSL*>(handle);
    using Action = ServerReply::Action;
    const std::string_view body = reply.body;
    switch (reply.action) {
        case Action::respond: {
            if (!writeAll(ssl, responseHead(reply) + reply.body)) return false;
            // At most 1 MiB is held at a time: padding of 2.5 MiB goes out as 1, 1 and 0.5.
            const std::string piece(std::min<std::uint64_t>(reply.padding, 1 << 20),
                                    reply.paddingByte);
            for (std::uint64_t left = reply.padding; left > 0;) {
                const auto step = std::min<std::uint64_t>(left, piece.size());
                if (!writeAll(ssl, std::string_view(piece).substr(0, step))) return false;
                left -= step;
            }
            return writeAll(ssl, reply.paddingEnd);
        }
        case Action::neverAnswer:
        case Action::closeWithoutAnswer:
            // Both end the exchange unwritten; `serve` looks at the action to tell waiting in
            // silence from closing.
            return false;
        case Action::stallMidBody:
            writeAll(ssl, responseHead(reply) + std::string(body.substr(0, reply.bytesBeforeCut)));
            return false;
        case Action::resetMidBody:
            writeAll(ssl, responseHead(reply) + std::string(body.substr(0, reply.bytesBeforeCut)));
            reset = true;
            return false;
        case Action::drip:
            if (!writeAll(ssl, responseHead(reply))) return false;
            for (char byte : body) {
                // The pause comes before each byte, the first included, and a stopping server ends
                // the drip early.
                if (!pause(reply.dripInterval) || !writeAll(ssl, std::string_view(&byte, 1)))
                    return false;
            }
            return true;
    }
    return false;
}

// False when the server is stopping.
bool TestHttpsServer::pause(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex_);
    // A notice about a new request does not shorten the wait, because the condition is checked
    // again; a stop ends it at once.
    return !changed_.wait_for(lock, interval, [this] { return stopping_; });
}

}  // namespace quillora::test
