#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quillora/platform/Error.h"

namespace quillora {

// Where one request goes: straight to its host or through a proxy.
struct ProxyRoute {
    enum class Kind { direct, proxy };
    Kind kind = Kind::direct;
    std::string proxyURL;  // for `proxy`: scheme://[user@]host[:port] as libcurl takes it

    static ProxyRoute direct() { return {Kind::direct, {}}; }
    static ProxyRoute through(std::string url) { return {Kind::proxy, std::move(url)}; }
};

// A request's route, or why it has none: the desktop's proxy settings could
// not be read or resolved (`transport`; the message is for the log and holds
// no URL's path, query or credentials).
using ProxyLookup = Result<ProxyRoute>;
inline Error proxyFailure(std::string why = "the desktop's proxy settings name no usable proxy") {
    return {ErrorCode::transport, std::move(why)};
}

// "scheme://host[:port]" of `url`, without user information, path or query:
// all a log says of a request or a proxy.
std::string originForLog(const std::string& url);

// Whether the PAC runner that GIO's automatic proxy configuration needs is
// installed: libproxy 0.4 (behind glib-networking) evaluates a PAC script only
// with a runner module from one of its module folders (`<root>/<version>/modules/
// pacrunner_*.so`; Debian's libproxy1-plugin-webkit), and without one answers
// "direct" whatever the script says. Where no such module folder exists, the
// library is not one that loads its runner from there: assumed installed.
bool pacRunnerInstalled(const std::vector<std::filesystem::path>& libproxyRoots);
// Where this system's libproxy keeps its module folders.
std::vector<std::filesystem::path> systemLibproxyRoots();

// The first usable answer of a GIO proxy resolver ("direct://",
// "http://host:port", "socks://host:port", ...). An answer that names no
// usable proxy is skipped; when none is usable the route fails, so a
// configured proxy is never bypassed.
ProxyLookup chooseProxyRoute(const std::vector<std::string>& answers);

// Resolves proxies as the desktop does, through GIO's default proxy resolver
// (the desktop's settings, PAC through glib-networking/libproxy, and the
// proxy environment variables). Automatic settings (PAC) with no PAC runner
// installed fail every lookup, where GIO would answer "direct" and so bypass
// the proxy the script names. A lookup may block for a while (PAC), so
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
    // Lookups still under way are cancelled and complete with a failure.
    ~DesktopProxyResolver();
    DesktopProxyResolver(const DesktopProxyResolver&) = delete;
    DesktopProxyResolver& operator=(const DesktopProxyResolver&) = delete;

    // Resolves the route for `url`; `done` runs exactly once, on the
    // resolver's thread. A lookup not answered within `limit` (zero: no limit)
    // fails.
    void lookup(std::string url, std::chrono::milliseconds limit,
                std::function<void(ProxyLookup)> done);

    // Where to look for libproxy's PAC runner (tests only; the system's by default).
    void setLibproxyRoots(std::vector<std::filesystem::path> roots);

    class Loop;

  private:
    std::shared_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace quillora
