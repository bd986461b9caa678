#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillora::test {

// An HTTP proxy on 127.0.0.1 that serves CONNECT only, as a desktop's proxy
// does for HTTPS. It joins each tunnel to 127.0.0.1 at the port asked for,
// whatever the host, so test hosts need no name resolution; or, when made to
// refuse, answers every request with that status and closes.
class TestConnectProxy {
  public:
    explicit TestConnectProxy(std::optional<int> refuseWith = std::nullopt);
    ~TestConnectProxy();
    TestConnectProxy(const TestConnectProxy&) = delete;
    TestConnectProxy& operator=(const TestConnectProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // The request line of each request, in order ("CONNECT host:port HTTP/1.1").
    std::vector<std::string> requestLines() const;

  private:
    void acceptLoop();
    void serve(int client);

    const std::optional<int> refuseWith_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::set<int> openFds_;
    std::vector<std::thread> connections_;
    std::vector<std::string> requestLines_;
};

}  // namespace quillora::test
