// The import path in the real panel (GTK, WebKitGTK, the real controller), under
// a display (the run script starts Xvfb):
//
//   panel_bench import [--sizes 16,64,256] [--runs 3]
//   panel_bench start [--runs 5]
//
// import: for each size the page posts the same Base64 text twice: once as an
// import whose name is refused, so its text is never read (the bridge floor,
// and the cost of jsc_value_to_string on that value), once as a valid
// "import-media" (post to acknowledgement). A message of a type the router
// drops would never reach this process. Times come
// from the page's clock (post, ack) and the native one (arrival: an emission
// hook that runs before any handler); both read the wall clock. Memory is this
// process's (the UI process; the web process is separate): VmHWM, reset before
// each post, less VmRSS before it. A 10 ms GLib timer records the longest gap
// between its turns from the post to the answer.
//
// start: spawns this program again, alternately as the panel and as a bare
// WebKitGTK window loading the same page, and times spawn to load-finished.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "E2EEnvironment.h"
#include "PanelHarness.h"

extern char** environ;

namespace quillora::bench {
namespace {

using namespace std::chrono_literals;
using e2e::E2EEnvironment;

constexpr const char* kPage = R"(<!doctype html><meta charset=utf-8><title>bench</title><script>
window.acks = [];
const now = () => performance.timeOrigin + performance.now();
window.__quilloraImportAck = (id, ok) => acks.push({id, ok, t: now()});
function randomBase64(n) {
  const u = new Uint8Array(n);
  for (let i = 0; i < n; i += 65536) crypto.getRandomValues(u.subarray(i, Math.min(n, i + 65536)));
  let bin = '';
  for (let i = 0; i < n; i += 8192) bin += String.fromCharCode.apply(null, u.subarray(i, i + 8192));
  return btoa(bin);
}
// Whole 768 KiB pieces (no padding inside) repeated, then the rest.
window.makeText = (n) => {
  const piece = 786432, k = Math.floor(n / piece), rest = n - k * piece;
  let s = k > 0 ? randomBase64(piece).repeat(k) : '';
  if (rest > 0) s += randomBase64(rest);
  s.indexOf('!');
  window.text = s;
  return s.length;
};
const post = (body) => { const t = now(); window.webkit.messageHandlers.quillora.postMessage(body); return t; };
window.postImport = (id) => post({type: 'import-media', ackId: id, name: 'bench-' + id + '.bin', base64: window.text});
window.postNoop = () => post({type: 'import-media', ackId: 'bench-noop', name: 'no:name', base64: window.text});
</script>)";

double wallMs() { return static_cast<double>(g_get_real_time()) / 1000.0; }

long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

void resetHighWaterMark() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// What the native side sees of each message.
struct Probe {
    double arrival = 0;          // wall ms, before any handler
    double handled = 0;          // wall ms, after the panel's handler
    long arrivalHwmKiB = 0;      // VmHWM when the message arrives
    double toStringMs = 0;       // jsc_value_to_string of "base64", noop posts only
    double toStringBytesMs = 0;  // jsc_value_to_string_as_bytes of the same
    // Main-loop gaps seen by the 10 ms timer.
    gint64 lastTick = 0;
    gint64 longestGapUs = 0;
    // The same, only for gaps that begin once the message has arrived: what
    // the handlers hold, without WebKit's own delivery.
    gint64 arrivalMonotonic = 0;
    gint64 longestGapAfterArrivalUs = 0;
};

Probe probe;

gboolean onEmission(GSignalInvocationHint*, guint, const GValue*, gpointer) {
    probe.arrival = wallMs();
    probe.arrivalMonotonic = g_get_monotonic_time();
    probe.arrivalHwmKiB = statusKiB("VmHWM");
    return TRUE;
}

std::string stringProperty(JSCValue* object, const char* name) {
    g_autoptr(JSCValue) value = jsc_value_object_get_property(object, name);
    if (!value || !jsc_value_is_string(value)) return {};
    g_autofree char* text = jsc_value_to_string(value);
    return text ? text : "";
}

// Connected after the panel's own handler, so it runs once that one returns.
void afterPanel(WebKitUserContentManager*, JSCValue* value, gpointer) {
    probe.handled = wallMs();
    if (stringProperty(value, "ackId") != "bench-noop") return;
    g_autoptr(JSCValue) base64 = jsc_value_object_get_property(value, "base64");
    const double t0 = wallMs();
    g_autofree char* text = jsc_value_to_string(base64);
    const double t1 = wallMs();
    g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(base64);
    const double t2 = wallMs();
    probe.toStringMs = t1 - t0;
    probe.toStringBytesMs = t2 - t1;
}

gboolean onTick(gpointer) {
    const gint64 now = g_get_monotonic_time();
    if (probe.lastTick) probe.longestGapUs = std::max(probe.longestGapUs, now - probe.lastTick);
    if (probe.arrivalMonotonic && probe.lastTick >= probe.arrivalMonotonic)
        probe.longestGapAfterArrivalUs =
            std::max(probe.longestGapAfterArrivalUs, now - probe.lastTick);
    probe.lastTick = now;
    return G_SOURCE_CONTINUE;
}

void startGapWatch() {
    probe.lastTick = g_get_monotonic_time();
    probe.longestGapUs = 0;
}

struct ImportRun {
    double floorMs = 0;        // post to arrival, import message
    double totalMs = 0;        // post to ack
    double shareMs = 0;        // arrival to ack
    double noopFloorMs = 0;    // post to arrival, refused import
    double noopHandlerMs = 0;  // arrival to the panel's handler returning, refused import
    double toStringMs = 0;
    double toStringBytesMs = 0;
    double floorGrowthMiB = 0;  // HWM at arrival less RSS before the post
    double growthMiB = 0;       // HWM at the ack less RSS before the post
    double noopGapMs = 0;
    double importGapMs = 0;
    double importGapAfterArrivalMs = 0;
    double importHandlerMs = 0;  // arrival to the panel's handler returning, import message
    double diskWriteMs = 0;      // writing the decoded size to the same folder, plainly
    std::size_t textBytes = 0;
};

bool fail(const std::string& what) {
    std::cerr << "panel_bench: " << what << "\n";
    return false;
}

// The floor for writing the decoded bytes on this machine: the same size,
// written in 4 MiB pieces to the import folder, as the panel's worker writes.
double timedPlainWrite(const std::filesystem::path& path, std::size_t bytes) {
    const std::string piece(4u << 20, 'q');
    const double t0 = wallMs();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return 0;
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t n = std::min(left, piece.size());
        if (std::fwrite(piece.data(), 1, n, file) != n) break;
        left -= n;
    }
    std::fclose(file);
    const double t1 = wallMs();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return t1 - t0;
}

bool runImport(e2e::Panel& panel, std::size_t bytes, int index, ImportRun& out) {
    auto length = panel.evaluate("makeText(" + std::to_string(bytes) + ")", 300s);
    if (!length) return fail("makeText: " + length.error);
    out.textBytes = length.value->get<std::size_t>();
    const std::string id = "i" + std::to_string(index);

    // The import first, so its memory is measured before the noop leaves garbage.
    const long before = statusKiB("VmRSS");
    resetHighWaterMark();
    probe = Probe{};
    startGapWatch();
    auto posted = panel.evaluate("postImport('" + id + "')", 300s);
    if (!posted) return fail("postImport: " + posted.error);
    if (!panel.waitFor("acks.some((a) => a.id === '" + id + "')", 600s)) return fail("no ack");
    out.importGapMs = static_cast<double>(probe.longestGapUs) / 1000.0;
    out.importGapAfterArrivalMs = static_cast<double>(probe.longestGapAfterArrivalUs) / 1000.0;
    out.importHandlerMs = probe.handled - probe.arrival;
    out.growthMiB = static_cast<double>(statusKiB("VmHWM") - before) / 1024.0;
    out.floorGrowthMiB = static_cast<double>(probe.arrivalHwmKiB - before) / 1024.0;
    auto ack = panel.evaluate("acks.find((a) => a.id === '" + id + "')");
    if (!ack || !(*ack.value)["ok"].get<bool>()) return fail("import refused");
    const double postTime = posted.value->get<double>();
    const double ackTime = (*ack.value)["t"].get<double>();
    out.floorMs = probe.arrival - postTime;
    out.totalMs = ackTime - postTime;
    out.shareMs = ackTime - probe.arrival;

    const auto file = E2EEnvironment::downloads() / "Quillora";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(file, error)) {
        if (entry.path().filename().string().find("bench-" + id + ".bin") == std::string::npos)
            continue;
        if (entry.file_size() != bytes) return fail("imported file has the wrong size");
        std::filesystem::remove(entry.path(), error);
    }
    out.diskWriteMs = timedPlainWrite(file / "bench-plain-write.bin", bytes);

    probe = Probe{};
    startGapWatch();
    auto noop = panel.evaluate("postNoop()", 300s);
    if (!noop) return fail("postNoop: " + noop.error);
    if (!e2e::runMainLoopUntil([] { return probe.toStringBytesMs > 0; }, 600s))
        return fail("the refused import never arrived");
    out.noopGapMs = static_cast<double>(probe.longestGapUs) / 1000.0;
    out.noopFloorMs = probe.arrival - noop.value->get<double>();
    out.noopHandlerMs = probe.handled - probe.arrival;
    out.toStringMs = probe.toStringMs;
    out.toStringBytesMs = probe.toStringBytesMs;
    panel.evaluate("window.text = ''");
    return true;
}

std::vector<std::size_t> parseList(const std::string& text) {
    std::vector<std::size_t> values;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) values.push_back(std::stoull(item));
    return values;
}

int importMain(int argc, char** argv) {
    std::vector<std::size_t> sizes{16, 64, 256};
    int runs = 3;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--sizes") sizes = parseList(argv[i + 1]);
        if (arg == "--runs") runs = std::max(1, std::stoi(argv[i + 1]));
    }

    e2e::PanelOptions options;
    options.pageHtml = kPage;
    e2e::Panel panel(std::move(options));
    if (!panel.waitUntilLoaded()) return fail("page did not load"), 1;
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(panel.webView());
    g_signal_add_emission_hook(
        g_signal_lookup("script-message-received", WEBKIT_TYPE_USER_CONTENT_MANAGER), 0, onEmission,
        nullptr, nullptr);
    g_signal_connect(manager, "script-message-received::quillora", G_CALLBACK(afterPanel), nullptr);
    g_timeout_add(10, onTick, nullptr);

    // The first post of a process is slow for reasons of its own.
    ImportRun warmUp;
    if (!runImport(panel, 64 * 1024, 0, warmUp)) return 1;

    std::printf(
        "| size MiB | text MiB | post->ack ms | bridge floor ms | our share ms | "
        "jsc_value_to_string ms | share / to_string | as_bytes ms | refused import: floor ms | "
        "refused import: our handler ms | growth at arrival MiB | growth at ack MiB | "
        "growth / text | longest stall ms (import) | longest stall ms (import, after arrival) | "
        "import handler returns ms | longest stall ms (refused) | plain write of the bytes ms | "
        "share / max(to_string, write) |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    int index = 1;
    for (std::size_t size : sizes) {
        std::vector<ImportRun> results;
        for (int r = 0; r < runs; ++r) {
            ImportRun run;
            if (!runImport(panel, size * 1024 * 1024, index++, run)) return 1;
            results.push_back(run);
            std::fflush(stdout);
        }
        auto med = [&](double ImportRun::*field) {
            std::vector<double> values;
            for (const auto& run : results) values.push_back(run.*field);
            return median(values);
        };
        auto max = [&](double ImportRun::*field) {
            double value = 0;
            for (const auto& run : results) value = std::max(value, run.*field);
            return value;
        };
        const double textMiB = static_cast<double>(results[0].textBytes) / (1024.0 * 1024.0);
        // Memory from the first run: later ones start with a warmer heap.
        std::printf(
            "| %zu | %.1f | %.0f | %.0f | %.0f | %.0f | %.2f | %.0f | %.0f | %.0f | %.1f | %.1f | "
            "%.2f | %.0f | %.0f | %.0f | %.0f | %.0f | %.2f |\n",
            size, textMiB, med(&ImportRun::totalMs), med(&ImportRun::floorMs),
            med(&ImportRun::shareMs), med(&ImportRun::toStringMs),
            med(&ImportRun::shareMs) / med(&ImportRun::toStringMs),
            med(&ImportRun::toStringBytesMs), med(&ImportRun::noopFloorMs),
            med(&ImportRun::noopHandlerMs), results[0].floorGrowthMiB, results[0].growthMiB,
            results[0].growthMiB / textMiB, max(&ImportRun::importGapMs),
            max(&ImportRun::importGapAfterArrivalMs), max(&ImportRun::importHandlerMs),
            max(&ImportRun::noopGapMs), med(&ImportRun::diskWriteMs),
            med(&ImportRun::shareMs) /
                std::max(med(&ImportRun::toStringMs), med(&ImportRun::diskWriteMs)));
        std::fflush(stdout);
    }
    return 0;
}

// --- start ---

std::string shippedPage() {
    std::ifstream file(
        std::filesystem::path(QUILLORA_BUNDLE_BUILD_DIR) / "Resources" / "panel" / "index.html",
        std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

bool loaded = false;

void reportWhenLoaded(WebKitWebView* view) {
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         std::fputs("loaded\n", stdout);
                         std::fflush(stdout);
                         loaded = true;
                     }),
                     nullptr);
}

int startChild(const std::string& kind) {
    const std::string html = shippedPage();
    if (html.empty()) return fail("no shipped page"), 1;
    if (kind == "panel") {
        e2e::PanelOptions options;
        options.pageHtml = html;
        e2e::Panel panel(std::move(options));
        if (!panel.controller().webView()) return 1;
        reportWhenLoaded(panel.webView());
        e2e::runMainLoopUntil([] { return loaded; }, 60s);
        return 0;
    }
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 760);
    GtkWidget* view = webkit_web_view_new();
    gtk_window_set_child(GTK_WINDOW(window), view);
    reportWhenLoaded(WEBKIT_WEB_VIEW(view));
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(),
                              e2e::testSettings().panelOriginURL.c_str());
    gtk_window_present(GTK_WINDOW(window));
    e2e::runMainLoopUntil([] { return loaded; }, 60s);
    gtk_window_destroy(GTK_WINDOW(window));
    return 0;
}

// Spawn to the child's "loaded" line, in ms; negative on failure.
double timeChild(const std::string& kind) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string mode = "start-child";
    std::vector<char*> args{self.data(), mode.data(), const_cast<char*>(kind.c_str()), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    double elapsed = -1;
    if (spawned == 0) {
        std::string line;
        char c = 0;
        while (read(pipeFds[0], &c, 1) == 1) {
            if (c == '\n') {
                if (line == "loaded") {
                    elapsed = std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
                    break;
                }
                line.clear();
            } else {
                line += c;
            }
        }
        close(pipeFds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
    } else {
        close(pipeFds[0]);
    }
    return elapsed;
}

int startMain(int argc, char** argv) {
    int runs = 5;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::stoi(argv[i + 1]));
    }
    std::vector<double> panel, bare;
    for (int r = 0; r < runs; ++r) {
        // Alternate which goes first, so neither always meets a colder cache.
        for (const char* kind : (r % 2 ? std::vector<const char*>{"bare", "panel"}
                                       : std::vector<const char*>{"panel", "bare"})) {
            const double ms = timeChild(kind);
            if (ms < 0) return fail(std::string("start of ") + kind + " failed"), 1;
            (std::string(kind) == "panel" ? panel : bare).push_back(ms);
        }
    }
    std::printf(
        "| runs | bare WebKitGTK window ms | panel ms | panel / bare |\n|---|---|---|---|\n");
    std::printf("| %d | %.0f | %.0f | %.2f |\n", runs, median(bare), median(panel),
                median(panel) / median(bare));
    return 0;
}

}  // namespace
}  // namespace quillora::bench

int main(int argc, char** argv) {
    using namespace quillora;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "start") {
        // One private desktop for every child: an accessibility bus that the
        // first child starts must outlive it for the next.
        e2e::E2EEnvironment::setUp();
        const int status = bench::startMain(argc, argv);
        e2e::E2EEnvironment::tearDown();
        return status;
    }
    if (mode != "import" && mode != "start-child") {
        std::fprintf(stderr, "usage: panel_bench import|start [options]\n");
        return 2;
    }
    const bool child = mode == "start-child";
    if (!child) e2e::E2EEnvironment::setUp();
    g_set_prgname("quillora-panel-bench");
    if (!gtk_init_check()) {
        std::fprintf(stderr, "panel_bench: no display\n");
        if (!child) e2e::E2EEnvironment::tearDown();
        return 1;
    }
    e2e::registerTestScheme();
    const int status = mode == "import" ? bench::importMain(argc, argv)
                                        : bench::startChild(argc > 2 ? argv[2] : "");
    if (!child) e2e::E2EEnvironment::tearDown();
    return status;
}
