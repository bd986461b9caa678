#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DesktopProxyResolver.h"
#include "quillora/platform/HttpSession.h"

namespace quillora {

// The HTTP session on libcurl: one worker thread drives one multi handle, so
// every request shares its connection cache. `start` may be called from any
// thread; completions run on the worker thread (or, for a request whose proxy
// cannot be resolved, on the proxy resolver's).
//
// Like the platform's own HTTP clients it follows the desktop's proxy settings
// and sends a User-Agent and "Accept: */*" besides the request's headers. It
// never sends credentials taken from the URL or from a .netrc file.
class CurlHttpSession final : public HttpSession {
  public:
    // The name of the thread that drives a session's transfers.
    static constexpr const char* kWorkerThreadName = "quillora-http";

    struct Options {
        // Trust only this CA bundle instead of the system's (tests only).
        std::optional<std::string> caFile;
        // "host:port:address" entries that bypass name resolution (tests only).
        std::vector<std::string> resolve;
        // "host:port:address:port" entries: connect there instead (tests only),
        // so that a URL without a port reaches a loopback server.
        std::vector<std::string> connectTo;
    };

    explicit CurlHttpSession(Options options = {});
    // Stops the worker; requests still under way complete with a transport error
    // (one whose proxy is still being looked up, once its lookup has ended).
    ~CurlHttpSession() override;
    CurlHttpSession(const CurlHttpSession&) = delete;
    CurlHttpSession& operator=(const CurlHttpSession&) = delete;

    // The process-wide session with production options. It lives until the
    // process ends, so a late completion never meets a stopped session.
    static std::shared_ptr<CurlHttpSession> shared();

    void start(HttpRequest request, std::function<void(HttpOutcome)> completion) override;

    // "QuilloraWorkflowExtension/<version> libcurl/<version>".
    static std::string userAgent();

  private:
    static void initializeCurl();

    class Worker;
    // Shared with the worker thread, which keeps it alive until it has finished.
    std::shared_ptr<Worker> worker_;
    std::thread thread_;
    std::shared_ptr<DesktopProxyResolver> resolver_;
};

}  // namespace quillora
