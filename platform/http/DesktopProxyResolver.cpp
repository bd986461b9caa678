#include "DesktopProxyResolver.h"

#include <gio/gio.h>

#include <atomic>
#include <charconv>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "GLibPtr.h"
#include "quillora/platform/URLComponents.h"

namespace quillora {
namespace {

// libcurl's name for each proxy scheme GIO may answer with. GIO's SOCKS
// proxies resolve the target's name on the proxy, hence the "h" and "a".
std::optional<std::string_view> curlProxyScheme(std::string_view scheme) {
    if (scheme == "http") return "http";
    if (scheme == "https") return "https";
    if (scheme == "socks" || scheme == "socks5") return "socks5h";
    if (scheme == "socks4a") return "socks4a";
    if (scheme == "socks4") return "socks4";
    return std::nullopt;
}

bool isUsablePort(std::string_view port) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    return error == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

bool isUsableHost(std::string_view host) {
    if (host.empty()) return false;
    // The parser has checked what stands between the brackets.
    if (host.front() == '[') return host.back() == ']';
    return isDNSNameHost(host);
}

std::optional<std::string> usableProxy(std::string_view answer) {
    const auto parts = URLComponents::parse(answer);
    if (!parts || !parts->scheme || !parts->host || !isUsableHost(*parts->host)) {
        return std::nullopt;
    }
    const auto scheme = curlProxyScheme(asciiLowercase(*parts->scheme));
    if (!scheme) return std::nullopt;
    if (parts->port && !isUsablePort(*parts->port)) return std::nullopt;
    std::string url = std::string(*scheme) + "://";
    if (parts->user) {
        url += *parts->user;
        if (parts->password) url += ":" + *parts->password;
        url += "@";
    }
    url += *parts->host;
    if (parts->port) url += ":" + *parts->port;
    return url;
}

// GIO's message, without the looked-up URL (its path and query may carry a
// signature).
std::string errorForLog(const GError* error, const std::string& url) {
    if (!error) return "no answer";
    std::string message = error->message ? error->message : "no answer";
    for (std::size_t at; (at = message.find(url)) != std::string::npos;)
        message.replace(at, url.size(), originForLog(url));
    return message;
}

}  // namespace

std::string originForLog(const std::string& url) {
    const auto parts = URLComponents::parse(url);
    if (!parts || !parts->scheme || !parts->host) return "(an address)";
    std::string text = asciiLowercase(*parts->scheme) + "://" + *parts->host;
    if (parts->port) text += ":" + *parts->port;
    return text;
}

bool pacRunnerInstalled(const std::vector<std::filesystem::path>& libproxyRoots) {
    bool sawModules = false;
    std::error_code error;
    for (const auto& root : libproxyRoots) {
        for (const auto& version : std::filesystem::directory_iterator(root, error)) {
            const auto modules = version.path() / "modules";
            if (!std::filesystem::is_directory(modules, error)) continue;
            sawModules = true;
            for (const auto& module : std::filesystem::directory_iterator(modules, error)) {
                const std::string name = module.path().filename().string();
                if (name.starts_with("pacrunner_") && name.ends_with(".so")) return true;
            }
        }
    }
    return !sawModules;
}

std::vector<std::filesystem::path> systemLibproxyRoots() {
    std::vector<std::filesystem::path> roots;
    std::error_code error;
    for (const std::filesystem::path lib : {"/usr/lib", "/usr/lib64", "/usr/local/lib"}) {
        roots.push_back(lib / "libproxy");
        for (const auto& entry : std::filesystem::directory_iterator(lib, error)) {
            // Debian's multiarch folders (x86_64-linux-gnu, ...).
            if (entry.path().filename().string().find("-linux-") != std::string::npos)
                roots.push_back(entry.path() / "libproxy");
        }
    }
    return roots;
}

ProxyLookup chooseProxyRoute(const std::vector<std::string>& answers) {
    for (const auto& answer : answers) {
        if (answer == "direct://") return ProxyRoute::direct();
        if (auto proxy = usableProxy(answer)) return ProxyRoute::through(std::move(*proxy));
    }
    return proxyFailure();
}

// The resolver's thread and its main context. Every lookup, timer and
// completion runs on that thread; other threads only attach sources to the
// context.
class DesktopProxyResolver::Loop {
  public:
    struct Lookup {
        Lookup(Loop& owner, std::string address, std::chrono::milliseconds bound,
               std::function<void(ProxyLookup)> completion)
            : loop(owner),
              url(std::move(address)),
              limit(bound),
              done(std::move(completion)),
              cancellable(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {}
        Lookup(const Lookup&) = delete;
        Lookup& operator=(const Lookup&) = delete;
        ~Lookup() {
            finish(proxyFailure("the proxy lookup was cancelled"));
            stopTimer();
        }

        void finish(ProxyLookup route) {
            if (std::exchange(finished, true) || !done) return;
            try {
                done(std::move(route));
            } catch (...) {
                // Nothing may unwind into GLib.
            }
        }
        void stopTimer() { timer.reset(); }

        Loop& loop;
        const std::string url;
        const std::chrono::milliseconds limit;
        std::function<void(ProxyLookup)> done;
        const GObjectPtr<GCancellable> cancellable;
        AttachedSource timer;
        bool finished = false;
    };

    explicit Loop(GProxyResolver* resolver)
        : context_(g_main_context_new()),
          resolver_(resolver),
          libproxyRoots_(systemLibproxyRoots()) {
        // GNOME's resolver reads GNOME's settings, automatic ones included.
        if (resolver_ && std::string_view(G_OBJECT_TYPE_NAME(resolver_)) == "GProxyResolverGnome") {
            GSettingsSchemaSource* source = g_settings_schema_source_get_default();
            g_autoptr(GSettingsSchema) schema =
                source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE)
                       : nullptr;
            if (schema && g_settings_schema_has_key(schema, "mode")) {
                gnomeProxy_ =
                    GObjectPtr<GSettings>::adopt(g_settings_new_full(schema, nullptr, nullptr));
            }
        }
    }

    void setLibproxyRoots(std::vector<std::filesystem::path> roots) {
        std::lock_guard lock(rootsMutex_);
        libproxyRoots_ = std::move(roots);
    }
    ~Loop() {
        // Their timers belong to the context: they go first.
        inFlight_.clear();
        {
            std::lock_guard lock(queueMutex_);
            queue_.clear();
        }
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    static void main(std::shared_ptr<Loop> self) {
        GMainContext* context = self->context_.get();
        g_main_context_push_thread_default(context);
        while (!self->stopping_.load()) {
            self->startQueued();
            g_main_context_iteration(context, TRUE);
        }
        self->drain();
        g_main_context_pop_thread_default(context);
    }

    // Lookups cross to the resolver's thread through a queue of ours, and
    // the context is only woken: no other thread touches the context's own
    // state, and the hand-over is one that thread sanitizers see.
    void submit(std::unique_ptr<Lookup> lookup) {
        {
            std::lock_guard lock(queueMutex_);
            queue_.push_back(std::move(lookup));
        }
        g_main_context_wakeup(context_.get());
    }

    void stop() {
        stopping_.store(true);
        g_main_context_wakeup(context_.get());
    }

  private:
    void startQueued() {
        std::deque<std::unique_ptr<Lookup>> arrived;
        {
            std::lock_guard lock(queueMutex_);
            arrived.swap(queue_);
        }
        for (auto& lookup : arrived) start(std::move(lookup));
    }

    void start(std::unique_ptr<Lookup> owned) {
        Lookup* lookup = owned.get();
        inFlight_[lookup] = std::move(owned);
        if (stopping_.load() || !resolver_) {
            complete(lookup, proxyFailure("no proxy resolver"));
            return;
        }
        if (lookup->limit > std::chrono::milliseconds::zero()) {
            lookup->timer.reset(g_timeout_source_new(static_cast<guint>(lookup->limit.count())));
            g_source_set_callback(
                lookup->timer.get(),
                [](gpointer cancellable) {
                    g_cancellable_cancel(G_CANCELLABLE(cancellable));
                    return G_SOURCE_REMOVE;
                },
                lookup->cancellable.get(), nullptr);
            g_source_attach(lookup->timer.get(), context_.get());
        }
        g_proxy_resolver_lookup_async(resolver_, lookup->url.c_str(), lookup->cancellable.get(),
                                      &Loop::looked, lookup);
    }

    static void looked(GObject* resolver, GAsyncResult* result, gpointer data) {
        auto* lookup = static_cast<Lookup*>(data);
        g_autoptr(GError) error = nullptr;
        g_auto(GStrv) answers =
            g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(resolver), result, &error);
        std::vector<std::string> list;
        for (gchar** answer = answers; answer && *answer; ++answer) list.emplace_back(*answer);
        if (!answers) {
            return lookup->loop.complete(
                lookup, proxyFailure("the desktop's proxy settings could not be resolved: " +
                                     errorForLog(error, lookup->url)));
        }
        ProxyLookup route = chooseProxyRoute(list);
        // Without a runner GIO answers "direct" for any PAC script, also
        // one that names a proxy: not an answer to go by.
        if (route && route->kind == ProxyRoute::Kind::direct &&
            lookup->loop.automaticWithoutRunner()) {
            route = proxyFailure(
                "the desktop's proxy settings are automatic (PAC), but no PAC runner is "
                "installed to evaluate them (Debian: libproxy1-plugin-webkit)");
        }
        lookup->loop.complete(lookup, std::move(route));
    }

    bool automaticWithoutRunner() {
        if (!gnomeProxy_) return false;
        g_autofree gchar* mode = g_settings_get_string(gnomeProxy_.get(), "mode");
        if (g_strcmp0(mode, "auto") != 0) return false;
        std::lock_guard lock(rootsMutex_);
        return !pacRunnerInstalled(libproxyRoots_);
    }

    void complete(Lookup* lookup, ProxyLookup route) {
        auto node = inFlight_.extract(lookup);
        if (node.empty()) return;
        lookup->stopTimer();
        lookup->finish(std::move(route));
    }

    // Cancels what is under way and gives the cancellations a moment to come
    // back; whatever has not by then fails without waiting any longer.
    void drain() {
        // Cancelling may complete a lookup at once: not while walking the map.
        std::vector<GObjectPtr<GCancellable>> cancellables;
        for (auto& entry : inFlight_) {
            cancellables.push_back(
                GObjectPtr<GCancellable>::retain(entry.first->cancellable.get()));
        }
        for (auto& cancellable : cancellables) {
            g_cancellable_cancel(cancellable.get());
            cancellable.reset();
        }
        const gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
        while (!inFlight_.empty() && g_get_monotonic_time() < deadline) {
            if (!g_main_context_iteration(context_.get(), FALSE)) g_usleep(1000);
        }
        // A completion that still comes is never dispatched: nobody turns
        // this context any more. Lookups that never started fail too.
        inFlight_.clear();
        std::lock_guard lock(queueMutex_);
        queue_.clear();
    }

    const MainContextPtr context_;
    GProxyResolver* const resolver_;    // the process's default, not ours to free
    GObjectPtr<GSettings> gnomeProxy_;  // when GIO reads GNOME's proxy settings
    std::mutex rootsMutex_;
    std::vector<std::filesystem::path> libproxyRoots_;  // guarded by rootsMutex_
    std::atomic<bool> stopping_{false};
    std::unordered_map<Lookup*, std::unique_ptr<Lookup>> inFlight_;  // resolver thread only
    std::mutex queueMutex_;
    std::deque<std::unique_ptr<Lookup>> queue_;  // guarded by queueMutex_
};

std::shared_ptr<DesktopProxyResolver> DesktopProxyResolver::shared() {
    // Never destroyed: sessions may start requests until the process exits.
    static auto* const resolver =
        new std::shared_ptr<DesktopProxyResolver>(std::make_shared<DesktopProxyResolver>());
    return *resolver;
}

DesktopProxyResolver::DesktopProxyResolver()
    // Made here, on the caller's thread, before the resolver's thread exists:
    // GIO deadlocks when two threads make their first defaults (this resolver,
    // a settings back end) at once. The desktop settings behind it report
    // their changes on this thread's main context.
    : loop_(std::make_shared<Loop>(g_proxy_resolver_get_default())),
      thread_([loop = loop_] { Loop::main(loop); }) {}

DesktopProxyResolver::~DesktopProxyResolver() {
    loop_->stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void DesktopProxyResolver::setLibproxyRoots(std::vector<std::filesystem::path> roots) {
    loop_->setLibproxyRoots(std::move(roots));
}

void DesktopProxyResolver::lookup(std::string url, std::chrono::milliseconds limit,
                                  std::function<void(ProxyLookup)> done) {
    loop_->submit(std::make_unique<Loop::Lookup>(*loop_, std::move(url), limit, std::move(done)));
}

}  // namespace quillora
