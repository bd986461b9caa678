#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillora/platform/HttpSession.h"

namespace quillora {

// The HTTP session on libcurl: one worker thread drives one multi handle, so
// every request shares its connection cache. `start` may be called from any
// thread; completions run on the worker thread.
class CurlHttpSession final : public HttpSession {
  public:
    struct Options {
        // Trust only this CA bundle instead of the system's (tests only).
        std::optional<std::string> caFile;
        // "host:port:address" entries that bypass name resolution (tests only).
        std::vector<std::string> resolve;
    };

    explicit CurlHttpSession(Options options = {});
    // Stops the worker; requests still under way complete with a transport error.
    ~CurlHttpSession() override;
    CurlHttpSession(const CurlHttpSession&) = delete;
    CurlHttpSession& operator=(const CurlHttpSession&) = delete;

    // The process-wide session with production options. It lives until the
    // process ends, so a late completion never meets a stopped session.
    static std::shared_ptr<CurlHttpSession> shared();

    void start(HttpRequest request, std::function<void(HttpOutcome)> completion) override;

  private:
    class Worker;
    // Shared with the worker thread, which keeps it alive until it has finished.
    std::shared_ptr<Worker> worker_;
    std::thread thread_;
};

}  // namespace quillora
