#include "CurlHttpSession.h"

#include <glib.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>

#include "CurlHandles.h"
#include "quillora/BuildSettings.h"
#include "quillora/platform/Sizes.h"

namespace quillora {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kInvalidRequest = "Invalid request";
constexpr std::string_view kCancelled = "Request cancelled";
// Bodies from this size on are read in pieces of kUploadBuffer (libcurl's
// default is 64 KiB).
constexpr curl_off_t kLargeBody = curl_off_t{kMebibyte};
constexpr std::size_t kUploadBuffer = kMebibyte;

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// A line break in a value would let the caller's text start a header of its own.
bool isSafeHeaderValue(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

constexpr std::string_view kProxyAuthenticationRequired = "Proxy authentication required";

// A request that its proxy failed, told to whoever reads the panel's log: the
// two hosts and why, never a path, a query or credentials.
void logProxyFailure(const std::string& url, const std::string& proxyURL, std::string_view why) {
    const std::string target = originForLog(url);
    if (proxyURL.empty()) {
        g_warning("Request to %s not sent: %.*s", target.c_str(), static_cast<int>(why.size()),
                  why.data());
    } else {
        const std::string proxy = originForLog(proxyURL);
        g_warning("Request to %s failed at the proxy %s: %.*s", target.c_str(), proxy.c_str(),
                  static_cast<int>(why.size()), why.data());
    }
}

Error failure(std::string_view text, ErrorCode code = ErrorCode::transport) {
    return Error{code, std::string(text)};
}

void deliver(std::function<void(HttpOutcome)>& completion, HttpOutcome outcome) {
    if (!completion) return;
    // The worker thread must survive a completion that throws.
    try {
        completion(std::move(outcome));
    } catch (...) {
    }
}

struct Transfer {
    Transfer(HttpRequest r, std::function<void(HttpOutcome)> c)
        : request(std::move(r)), completion(std::move(c)) {}

    HttpRequest request;
    std::function<void(HttpOutcome)> completion;
    std::string url;  // the request's URL without user information
    ProxyRoute route;
    curl::EasyHandle easy;
    curl::StringList headers;
    HttpResponse response;
    // Bytes moved in either direction, as last seen by the progress callback.
    curl_off_t movedBytes = 0;
    SteadyClock::time_point lastProgress;
    bool stalled = false;
    // The body had no bytes yet: paused until its descriptor is readable.
    bool waitingForBody = false;
    // The response came while the body was paused, and it was let go once.
    bool answeredWhilePaused = false;
};

// Frees the transfer (handle, body) before its completion runs, then runs it.
void complete(std::unique_ptr<Transfer> transfer, HttpOutcome outcome) {
    auto completion = std::move(transfer->completion);
    transfer.reset();
    deliver(completion, std::move(outcome));
}

// The URL as libcurl reads it, with any user name, password or login options
// taken out: credentials in a URL are never sent (libcurl would turn them into
// an Authorization header). None when libcurl cannot read the URL.
std::optional<std::string> withoutUserInfo(const std::string& url) {
    curl::URLHandle parts(curl_url());
    if (!parts || curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    bool credentials = false;
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
        char* value = nullptr;
        if (curl_url_get(parts.get(), part, &value, 0) == CURLUE_OK) credentials = true;
        curl_free(value);
        if (curl_url_set(parts.get(), part, nullptr, 0) != CURLUE_OK) return std::nullopt;
    }
    // Untouched otherwise, so libcurl reads exactly what it always read.
    if (!credentials) return url;
    char* stripped = nullptr;
    if (curl_url_get(parts.get(), CURLUPART_URL, &stripped, 0) != CURLUE_OK || !stripped) {
        curl_free(stripped);
        return std::nullopt;
    }
    std::string text(stripped);
    curl_free(stripped);
    return text;
}

// libcurl callbacks: they run on the worker thread and never let an exception out.

std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    auto& body = transfer.request.body;
    if (!body) return 0;
    const std::size_t room = size * count;
    try {
        const std::size_t n = body->read(std::span<char>(buffer, room));
        if (n == RequestBody::kFailed) return CURL_READFUNC_ABORT;
        if (n == RequestBody::kWouldBlock) {
            if (body->waitDescriptor() < 0) return CURL_READFUNC_ABORT;
            transfer.waitingForBody = true;
            return CURL_READFUNC_PAUSE;
        }
        return std::min(n, room);
    } catch (...) {
        return CURL_READFUNC_ABORT;
    }
}

int seekBody(void* user, curl_off_t offset, int origin) {
    auto& body = static_cast<Transfer*>(user)->request.body;
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    if (!body) return offset == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
    try {
        if (!body->rewind()) return CURL_SEEKFUNC_CANTSEEK;
        // A body can only start over; reach an offset by reading up to it.
        std::array<char, 16 * 1024> scratch;
        for (curl_off_t left = offset; left > 0;) {
            const auto want = static_cast<std::size_t>(
                std::min<curl_off_t>(left, static_cast<curl_off_t>(scratch.size())));
            const std::size_t got = body->read(std::span<char>(scratch.data(), want));
            if (got == 0 || got > want) return CURL_SEEKFUNC_FAIL;
            left -= static_cast<curl_off_t>(got);
        }
        return CURL_SEEKFUNC_OK;
    } catch (...) {
        return CURL_SEEKFUNC_FAIL;
    }
}

std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    auto& response = transfer.response;
    const std::size_t length = size * count;
    const std::size_t limit = transfer.request.responseBodyLimit;
    const std::size_t room = limit > response.body.size() ? limit - response.body.size() : 0;
    const std::size_t kept = std::min(length, room);
    try {
        response.body.append(data, kept);
    } catch (...) {
        return 0;  // any short count fails the transfer
    }
    // The rest is read and dropped so that the transfer still ends normally.
    if (kept < length) response.bodyTruncated = true;
    return length;
}

int watchProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto& transfer = *static_cast<Transfer*>(user);
    const auto now = SteadyClock::now();
    const curl_off_t moved = downloaded + uploaded;
    if (moved != transfer.movedBytes) {
        transfer.movedBytes = moved;
        transfer.lastProgress = now;
        return 0;
    }
    if (now - transfer.lastProgress >= transfer.request.progressTimeout) {
        transfer.stalled = true;
        return 1;
    }
    return 0;
}

}  // namespace

class CurlHttpSession::Worker {
  public:
    explicit Worker(const Options& options) : caFile_(options.caFile) {
        multi_.reset(curl_multi_init());
        if (!multi_) throw std::bad_alloc();
        for (const auto& entry : options.resolve) {
            if (!resolve_.append(entry)) throw std::bad_alloc();
        }
        for (const auto& entry : options.connectTo) {
            if (!connectTo_.append(entry)) throw std::bad_alloc();
        }
    }

    ~Worker() {
        // run() has ended, so no easy handle is attached any more.
        multi_.reset();
    }

    // Hands the transfer to the worker; gives it back once the worker has shut down.
    std::unique_ptr<Transfer> enqueue(std::unique_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return transfer;
            incoming_.push_back(std::move(transfer));
        }
        curl_multi_wakeup(multi_.get());
        return nullptr;
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_.get());
    }

    void run() {
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> arrived;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) break;
                arrived.swap(incoming_);
            }
            for (auto& transfer : arrived) begin(std::move(transfer));
            int running = 0;
            curl_multi_perform(multi_.get(), &running);
            finishDone();
            // A server that answered while the body waited for its bytes (an
            // early 403, say): libcurl stops sending, but ends no transfer
            // that is still paused, so it would wait for its time-out.
            for (const auto& [easy, transfer] : active_) {
                if (!transfer->waitingForBody || transfer->answeredWhilePaused) continue;
                long status = 0;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                if (status < 200) continue;
                transfer->answeredWhilePaused = true;
                transfer->waitingForBody = false;
                // May read at once, and pause again if the upload goes on.
                curl_easy_pause(easy, CURLPAUSE_CONT);
            }
            // Bodies that wait for their bytes are watched with the sockets.
            std::vector<curl_waitfd> bodies;
            std::vector<CURL*> waiting;
            for (const auto& [easy, transfer] : active_) {
                if (!transfer->waitingForBody) continue;
                bodies.push_back({transfer->request.body->waitDescriptor(), CURL_WAIT_POLLIN, 0});
                waiting.push_back(easy);
            }
            curl_multi_poll(multi_.get(), bodies.data(), static_cast<unsigned>(bodies.size()),
                            waitMilliseconds(), nullptr);
            for (std::size_t i = 0; i < bodies.size(); ++i) {
                if (bodies[i].revents == 0) continue;
                const auto found = active_.find(waiting[i]);
                if (found == active_.end()) continue;
                found->second->waitingForBody = false;
                // May read at once, and pause again.
                curl_easy_pause(waiting[i], CURLPAUSE_CONT);
            }
        }
        shutDown();
    }

  private:
    // Builds the easy handle.
    Result<void> configure(Transfer& transfer) {
        const HttpRequest& request = transfer.request;
        const auto invalid = failure(kInvalidRequest, ErrorCode::invalidInput);
        const auto noMemory =
            failure(curl_easy_strerror(CURLE_OUT_OF_MEMORY), ErrorCode::outOfMemory);
        if (transfer.url.empty()) {
            return failure(curl_easy_strerror(CURLE_URL_MALFORMAT), ErrorCode::invalidInput);
        }
        if (!isToken(request.method)) return invalid;
        for (const auto& [name, value] : request.headers) {
            if (!isToken(name) || !isSafeHeaderValue(value)) return invalid;
            // "Name;" is libcurl's way to send a header with an empty value.
            if (!transfer.headers.append(value.empty() ? name + ";" : name + ": " + value)) {
                return noMemory;
            }
        }
        // An empty "Name:" removes a header libcurl would add on its own. Its
        // "Accept: */*" stays, beside the User-Agent: the client's usual pair.
        for (std::string_view own : {"Expect", "Content-Type"}) {
            const bool given =
                std::any_of(request.headers.begin(), request.headers.end(),
                            [&](const auto& h) { return equalsIgnoringCase(h.first, own); });
            if (!given && !transfer.headers.append(std::string(own) + ":")) return noMemory;
        }
        const std::uint64_t bodySize = request.body ? request.body->size() : 0;
        if (bodySize > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) {
            return invalid;
        }

        transfer.easy.reset(curl_easy_init());
        if (!transfer.easy) return noMemory;
        CURL* easy = transfer.easy.get();
        CURLcode code = CURLE_OK;
        auto set = [&](CURLoption option, auto value) {
            if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
        };

        set(CURLOPT_URL, transfer.url.c_str());
        // Never credentials of the URL's or of a .netrc file.
        set(CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
        set(CURLOPT_NETRC, long(CURL_NETRC_IGNORED));
        set(CURLOPT_USERAGENT, userAgent_.c_str());
        if (transfer.route.kind == ProxyRoute::Kind::proxy) {
            set(CURLOPT_PROXY, transfer.route.proxyURL.c_str());
            // The desktop's resolver has already weighed its exceptions.
            set(CURLOPT_NOPROXY, "");
            if (caFile_) set(CURLOPT_PROXY_CAINFO, caFile_->c_str());
        } else {
            // Empty: no proxy, not even one from the environment.
            set(CURLOPT_PROXY, "");
            set(CURLOPT_NOPROXY, "*");
        }
        set(CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
        set(CURLOPT_PROTOCOLS_STR, "http,https");
#else
        set(CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        if (caFile_) set(CURLOPT_CAINFO, caFile_->c_str());
        if (resolve_.get()) set(CURLOPT_RESOLVE, resolve_.get());
        if (connectTo_.get()) set(CURLOPT_CONNECT_TO, connectTo_.get());
        set(CURLOPT_HTTPHEADER, transfer.headers.get());

        // Set even without a body, so that libcurl never falls back to stdin.
        set(CURLOPT_READFUNCTION, &readBody);
        set(CURLOPT_READDATA, static_cast<void*>(&transfer));
        set(CURLOPT_SEEKFUNCTION, &seekBody);
        set(CURLOPT_SEEKDATA, static_cast<void*>(&transfer));
        set(CURLOPT_WRITEFUNCTION, &keepBody);
        set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));

        if (request.progressTimeout > std::chrono::seconds::zero()) {
            set(CURLOPT_CONNECTTIMEOUT_MS,
                long(std::chrono::milliseconds(request.progressTimeout).count()));
            set(CURLOPT_NOPROGRESS, 0L);
            set(CURLOPT_XFERINFOFUNCTION, &watchProgress);
            set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
        }

        const auto size = static_cast<curl_off_t>(bodySize);
        const std::string& method = request.method;
        if (method == "GET" && !request.body) {
            set(CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD" && !request.body) {
            set(CURLOPT_NOBODY, 1L);
        } else if (method == "POST") {
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, size);
        } else if (request.body || method == "PUT") {
            // An upload sends the body as it is, whatever the method's name.
            set(CURLOPT_UPLOAD, 1L);
            set(CURLOPT_INFILESIZE_LARGE, size);
            // Fewer, larger reads of a body that comes through a pipe: each
            // empty read pauses the request until the pipe fills again.
            if (size >= kLargeBody) set(CURLOPT_UPLOAD_BUFFERSIZE, long(kUploadBuffer));
            if (method != "PUT") set(CURLOPT_CUSTOMREQUEST, method.c_str());
        } else {
            set(CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (code != CURLE_OK) return failure(curl_easy_strerror(code), ErrorCode::failed);
        return {};
    }

    void begin(std::unique_ptr<Transfer> transfer) {
        if (auto configured = configure(*transfer); !configured) {
            complete(std::move(transfer), configured.error());
            return;
        }
        transfer->lastProgress = SteadyClock::now();
        CURL* easy = transfer->easy.get();
        if (CURLMcode code = curl_multi_add_handle(multi_.get(), easy); code != CURLM_OK) {
            complete(std::move(transfer), failure(curl_multi_strerror(code)));
            return;
        }
        active_.emplace(easy, std::move(transfer));
    }

    void finishDone() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            const CURLcode result = message->data.result;
            auto node = active_.extract(easy);
            if (node.empty()) continue;
            std::unique_ptr<Transfer> transfer = std::move(node.mapped());
            curl_multi_remove_handle(multi_.get(), easy);

            if (result == CURLE_OK) {
                long status = 0;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                transfer->response.statusCode = status;
                HttpResponse response = std::move(transfer->response);
                complete(std::move(transfer), std::move(response));
                continue;
            }
            // Only the code's generic text: libcurl's detailed message can carry the URL.
            Error error =
                failure(curl_easy_strerror(transfer->stalled ? CURLE_OPERATION_TIMEDOUT : result));
            if (transfer->route.kind == ProxyRoute::Kind::proxy) {
                long connectCode = 0;
                curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
                if (connectCode == 407) {
                    error.message = std::string(kProxyAuthenticationRequired);
                    logProxyFailure(transfer->url, transfer->route.proxyURL,
                                    "Proxy authentication required (407)");
                } else {
                    std::string why = error.message;
                    if (connectCode > 0)
                        why += " (the proxy answered " + std::to_string(connectCode) + ")";
                    logProxyFailure(transfer->url, transfer->route.proxyURL, why);
                }
            }
            complete(std::move(transfer), std::move(error));
        }
    }

    // Long enough to idle, short enough to notice a stalled transfer in time.
    int waitMilliseconds() const {
        using std::chrono::milliseconds;
        milliseconds wait(60'000);
        const auto now = SteadyClock::now();
        for (const auto& [easy, transfer] : active_) {
            if (transfer->request.progressTimeout <= std::chrono::seconds::zero()) continue;
            const auto due = transfer->lastProgress + transfer->request.progressTimeout;
            wait = std::min(wait, std::chrono::ceil<milliseconds>(due - now) + milliseconds(1));
        }
        if (!active_.empty()) wait = std::min(wait, milliseconds(1000));
        return static_cast<int>(std::max(wait, milliseconds(1)).count());
    }

    void shutDown() {
        std::vector<std::unique_ptr<Transfer>> unfinished;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            unfinished.swap(incoming_);
        }
        for (auto& [easy, transfer] : active_) {
            curl_multi_remove_handle(multi_.get(), easy);
            unfinished.push_back(std::move(transfer));
        }
        active_.clear();
        for (auto& transfer : unfinished) {
            complete(std::move(transfer), failure(kCancelled, ErrorCode::failed));
        }
    }

    const std::optional<std::string> caFile_;
    const std::string userAgent_ = CurlHttpSession::userAgent();
    curl::StringList resolve_;
    curl::StringList connectTo_;
    curl::MultiHandle multi_;

    std::mutex mutex_;
    bool stopping_ = false;                            // guarded by mutex_
    bool closed_ = false;                              // guarded by mutex_
    std::vector<std::unique_ptr<Transfer>> incoming_;  // guarded by mutex_

    // Touched by the worker thread only.
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
};

std::string CurlHttpSession::userAgent() {
    initializeCurl();
    return std::string("QuilloraWorkflowExtension/") + QUILLORA_VERSION + " libcurl/" +
           curl_version_info(CURLVERSION_NOW)->version;
}

void CurlHttpSession::initializeCurl() {
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlHttpSession::CurlHttpSession(Options options)
    : worker_((initializeCurl(), std::make_shared<Worker>(options))),
      thread_([worker = worker_] { worker->run(); }),
      resolver_(DesktopProxyResolver::shared()) {
    pthread_setname_np(thread_.native_handle(), kWorkerThreadName);
}

CurlHttpSession::~CurlHttpSession() {
    // A request whose proxy is still being looked up is refused by the stopped
    // worker, and so completed, once its lookup ends.
    worker_->stop();
    // Dropping the last reference inside a completion lands here on the worker
    // thread itself: it then finishes on its own, holding its Worker.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

std::shared_ptr<CurlHttpSession> CurlHttpSession::shared() {
    // Never destroyed: requests may still be under way when the process exits.
    static auto* const session =
        new std::shared_ptr<CurlHttpSession>(std::make_shared<CurlHttpSession>());
    return *session;
}

void CurlHttpSession::start(HttpRequest request, std::function<void(HttpOutcome)> completion) {
    auto transfer = std::make_unique<Transfer>(std::move(request), std::move(completion));
    auto url = withoutUserInfo(transfer->request.url);
    if (!url) {
        // Refused on the worker, like every other request the worker cannot
        // make: completions never run on the caller's thread.
        if (auto refused = worker_->enqueue(std::move(transfer))) {
            complete(std::move(refused), failure(kCancelled, ErrorCode::failed));
        }
        return;
    }
    transfer->url = std::move(*url);

    // The proxy is chosen for each request, off this thread: a lookup may wait
    // on a PAC script. Its bound is the request's own time-out.
    const auto limit = std::chrono::milliseconds(transfer->request.progressTimeout);
    std::string address = transfer->url;
    auto box = std::make_shared<std::unique_ptr<Transfer>>(std::move(transfer));
    resolver_->lookup(std::move(address), limit, [worker = worker_, box](ProxyLookup route) {
        auto resolved = std::move(*box);
        if (!resolved) return;
        // A proxy that was asked for but cannot be used is a transport error:
        // the request never goes around it.
        if (!route) {
            logProxyFailure(resolved->url, {}, route.error().message);
            return complete(std::move(resolved),
                            failure(curl_easy_strerror(CURLE_COULDNT_RESOLVE_PROXY)));
        }
        resolved->route = std::move(*route);
        // Refused only while the session is being destroyed.
        if (auto refused = worker->enqueue(std::move(resolved))) {
            complete(std::move(refused), failure(kCancelled, ErrorCode::failed));
        }
    });
}

}  // namespace quillora
