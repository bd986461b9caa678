#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillora {

// Where one request goes: straight to its host, through a proxy, or nowhere,
// because the desktop's proxy settings could not be read or resolved.
struct ProxyRoute {
    enum class Kind { direct, proxy, failed };
    Kind kind = Kind::failed;
    std::string proxyURL;  // for `proxy`: scheme://[user@]host[:port] as libcurl takes it

    static ProxyRoute direct() { return {Kind::direct, {}}; }
    static ProxyRoute through(std::string url) { return {Kind::proxy, std::move(url)}; }
    static ProxyRoute failed() { return {Kind::failed, {}}; }
};

// The first usable answer of a GIO proxy resolver ("direct://",
// "http://host:port", "socks://host:port", ...). An answer that names no
// usable proxy is skipped; when none is usable the route fails, so a
// configured proxy is never bypassed.
ProxyRoute chooseProxyRoute(const std::vector<std::string>& answers);

// Resolves proxies as the desktop does, through GIO's default proxy resolver
// (the desktop's settings, PAC through glib-networking/libproxy, and the
// proxy environment variables). A lookup may block for a while (PAC), so
// lookups run on a thread of this resolver, with a main context of its own.
//
// GIO's resolver is one per process and is made by the first resolver made
// here; the desktop settings behind it report their changes on that thread's
// main context, which must be turning for changes to be seen (the panel's
// main loop, in the panel). `shared()` is the one the panel uses.
class DesktopProxyResolver {
  public:
    static std::shared_ptr<DesktopProxyResolver> shared();

    DesktopProxyResolver();
    // Lookups still under way are cancelled and complete with a failed route.
    ~DesktopProxyResolver();
    DesktopProxyResolver(const DesktopProxyResolver&) = delete;
    DesktopProxyResolver& operator=(const DesktopProxyResolver&) = delete;

    // Resolves the route for `url`; `done` runs exactly once, on the
    // resolver's thread. A lookup not answered within `limit` (zero: no limit)
    // fails.
    void lookup(std::string url, std::chrono::milliseconds limit,
                std::function<void(ProxyRoute)> done);

    class Loop;

  private:
    std::shared_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace quillora
