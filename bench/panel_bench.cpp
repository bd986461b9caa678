// Large media in the real panel (GTK, WebKitGTK, the real controller and its
// web process extension), under a display (the run script starts Xvfb):
//
//   panel_bench import [--sizes 16,64,256] [--runs 3]
//   panel_bench upload [--sizes 64,256] [--runs 3] [--hash]
//   panel_bench start [--runs 5]
//   panel_bench bytes [--sizes 1024,3072] [--runs 1] [--streams-only]
//
// import: for each size the page posts an "import-media" with a Base64 text of
// that many MiB of random bytes; post to acknowledgement on the page's clock.
// The bridge floor is WebKit's own delivery of the same message to a bare
// handler: a bare WebKitWebView in a window of its own, the same page, posted
// to a handler that only notes the time (post to arrival, both wall clock).
// Memory: the UI process's VmHWM (reset before the post) less its VmRSS
// before it; the same for the panel's web process. A 10 ms GLib timer records
// the longest gap between its turns from the post to the acknowledgement.
//
// upload: the same text as an "upload-put" to a local HTTPS server that reads
// and drops the body (with --hash, checks its SHA-256 against the page's bytes),
// post to acknowledgement, against `curl -T` of a file of the same size to the
// same server. "Post returns" is post to postMessage returning in the page:
// with the extension, the web process's check and decode of the text into
// sealed memory, alone; without it, the engine's serialising of the message.
//
// Run without the extension (the binary copied where ../lib/quillora has no
// web-extensions, as bench/run does), the relay posts every text on the
// channel: the path before the extension.
//
// bytes: media handed over as bytes ("data"): a stream, a Blob made in the
// page and a File picked in the file chooser, each of that many MiB, imported
// (against dd of as many bytes into the same folder) and uploaded (against
// curl -T of a file of that size to the same server); the
// growth of this process, its web process and the machine's shared memory
// (Shmem) together, and the longest pause of the main loop and of the page's
// own thread (a 10 ms timer in each). A 1 GiB stream import warms up first,
// long enough to show the tray's progress: that first frame compiles the
// renderer's shaders, once per process (46-56 ms in Mesa's software GL under
// Xvfb, the hold that QUILLORA_BENCH_STALL_MS below found).
//
// start: spawns this program again, alternately as the panel and as a bare
// WebKitGTK window loading the same page, and times spawn to load-finished.

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CurlHttpSession.h"
#include "CurlUpload.h"
#include "E2EEnvironment.h"
#include "FileChooserDriver.h"
#include "PanelHarness.h"
#include "quillora/platform/Base64.h"
#include "support/Bytes.h"
#include "support/TestCertificates.h"
#include "support/TestHosts.h"
#include "support/TestHttpsServer.h"

// Passed whole to posix_spawn in timeChild, so each child starts with this process's environment,
// the display included.
extern char** environ;

namespace quillora::bench {
namespace {

using namespace std::chrono_literals;
using e2e::E2EEnvironment;

constexpr double kMiB = 1024.0 * 1024.0;

constexpr const char* kPage = R"(<!doctype html><meta charset=utf-8><title>bench</title><script>
window.acks = [];
const now = () => performance.timeOrigin + performance.now();
window.__quilloraImportAck = (id, ok) => acks.push({id, ok, t: now()});
window.__quilloraUploadAck = (id, ok, status) => acks.push({id, ok, status, t: now()});
function randomBytes(n) {
  const u = new Uint8Array(n);
  for (let i = 0; i < n; i += 65536) crypto.getRandomValues(u.subarray(i, Math.min(n, i + 65536)));
  return u;
}
function base64Of(u) {
  let bin = '';
  for (let i = 0; i < u.length; i += 8192) bin += String.fromCharCode.apply(null, u.subarray(i, i + 8192));
  return btoa(bin);
}
// Whole 768 KiB pieces (no padding inside) repeated, then the rest. With
// wantHash, window.sha becomes the SHA-256 of the bytes it encodes.
window.makeText = (n) => {
  const piece = 786432, k = Math.floor(n / piece), rest = n - k * piece;
  const head = randomBytes(Math.min(n, piece)), tail = rest > 0 && k > 0 ? randomBytes(rest) : null;
  let s = k > 0 ? base64Of(head).repeat(k) : base64Of(head);
  if (tail) s += base64Of(tail);
  s.indexOf('!');
  window.text = s;
  window.sha = null;
  if (window.wantHash) {
    const bytes = new Uint8Array(n);
    for (let i = 0; i < k; ++i) bytes.set(head, i * piece);
    if (tail) bytes.set(tail, k * piece); else if (k === 0) bytes.set(head);
    crypto.subtle.digest('SHA-256', bytes).then((digest) => {
      window.sha = Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
    });
  }
  return s.length;
};
// postMessage returns once the web process has decoded a large text (or the
// engine has serialised the message): that time is kept as window.returned.
const post = (handler, body) => {
  const t = now();
  window.webkit.messageHandlers[handler].postMessage(body);
  window.returned = now();
  return t;
};
window.postImport = (id, handler = 'quillora') =>
  post(handler, {type: 'import-media', ackId: id, name: 'bench-' + id + '.bin', base64: window.text});
window.postUpload = (id, url) =>
  post('quillora', {type: 'upload-put', ackId: id, url, contentType: 'application/octet-stream', base64: window.text});
// Media as bytes: a stream of `mib` MiB (one random MiB given again and again)
// or a Blob of them. The page's thread notes its longest pause (10 ms timer).
window.chunk = randomBytes(1 << 20);
window.streamOf = (mib) => {
  let left = mib;
  return new ReadableStream({ pull(c) { if (left-- > 0) c.enqueue(window.chunk); else c.close(); } },
                            { highWaterMark: 0 });
};
window.blob = null;
window.makeBlob = (mib) => { window.blob = new Blob(Array(mib).fill(window.chunk)); return window.blob.size; };
window.watchPage = () => {
  window.pageGap = 0;
  let last = performance.now();
  clearInterval(window.pageTimer);
  window.pageTimer = setInterval(() => {
    const t = performance.now();
    window.pageGap = Math.max(window.pageGap, t - last);
    last = t;
  }, 10);
};
window.postBytes = (id, type, data, extra = {}) => {
  watchPage();
  return post('quillora', Object.assign({type, ackId: id, name: 'bench-' + id + '.bin',
                                         contentType: 'application/octet-stream', data}, extra));
};
</script><input type=file id=pick>)";

// GLib counts microseconds since the epoch; dividing by 1000 gives the unit of the page's `now()`,
// so floorMs can subtract one from the other.
double wallMs() { return static_cast<double>(g_get_real_time()) / 1000.0; }

// Reads one field of /proc/<pid>/status: for "VmRSS:     2048 kB", stol skips the blanks and stops
// at the unit, giving 2048. The result is -1 when the process has gone or has no such field.
long statusKiB(const std::string& pid, const char* field) {
    std::ifstream status("/proc/" + pid + "/status");
    // With the colon in the prefix, a field whose name merely begins the same way cannot match.
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return -1;
}
long statusKiB(const char* field) { return statusKiB("self", field); }

// Writing 5 to clear_refs sets the kernel's peak, VmHWM, back to the present resident size.
// Without it a later peak reading would still show an earlier, larger run.
bool resetHighWaterMark(const std::string& pid = "self") {
    std::ofstream clear("/proc/" + pid + "/clear_refs");
    clear << "5";
    // The stream buffers the "5", so the kernel may see it only at the close. Testing the stream
    // after that lets a refused write count as a failure.
    clear.close();
    return static_cast<bool>(clear);
}

// Takes a copy because it sorts. An even count averages the middle two: {80, 10, 40, 20} sorts to
// 10, 20, 40, 80 and gives 30. No values give 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double maximum(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Returns false so that callers can also write `return fail(...), 1`: the comma prints first and
// then yields the value on its right. Messages go to stderr, which keeps them out of the table on
// stdout.
bool fail(const std::string& what) {
    std::cerr << "panel_bench: " << what << "\n";
    return false;
}

// The web processes started below this one (through the sandbox's launcher),
// by pid.
std::vector<std::string> webProcesses() {
    const std::string self = std::to_string(getpid());
    auto parentOf = [](const std::string& pid) -> std::string {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        std::getline(stat, line);
        // The command name in /proc/<pid>/stat stands in parentheses and may itself hold spaces or
        // parentheses, so fields are counted from the last one. From "812 (a (b)) S 640 ..." the
        // rest reads "S 640 ...", and the second word is the parent's pid.
        const auto close = line.rfind(')');
        if (close == std::string::npos) return {};
        std::istringstream rest(line.substr(close + 2));
        std::string state, parent;
        rest >> state >> parent;
        return parent;
    };
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename();
        // Only all-digit names under /proc are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // The kernel keeps 15 characters of a command name, so "WebKitWebProcess" appears without
        // its last letter.
        if (name.rfind("WebKitWebProces", 0) != 0) continue;
        // Climbs through the parents, since a sandbox launcher can stand between this process and
        // its web process. The walk ends at pid 1, at 0, or at a process that exited meanwhile,
        // whose parent reads as empty.
        for (std::string up = parentOf(pid); !up.empty() && up != "0" && up != "1";
             up = parentOf(up)) {
            if (up == self) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// The panel's own web process: the one that holds the text it just made.
std::string largestWebProcess() {
    // Must run while the panel's page still holds its text. A bare view has the same page and can
    // have a web process of its own, which is why floorMs empties `window.text` when it is done.
    std::string best;
    long bestKiB = -1;
    for (const auto& pid : webProcesses()) {
        const long kib = statusKiB(pid, "VmRSS");
        // A process that vanished reads as -1 and so never beats the starting value. With no
        // readable process the result is an empty string, which postAndWait checks for.
        if (kib > bestKiB) best = pid, bestKiB = kib;
    }
    return best;
}

// The main loop's longest pause, from a 10 ms timer.
struct GapWatch {
    // Zero means no turn has been seen yet; onTick then records no gap, as the first difference
    // would otherwise span the clock's entire value.
    gint64 lastTick = 0;
    gint64 longestUs = 0;
    // Counting from now leaves out pauses before the post, such as the making of the text.
    void start() { lastTick = g_get_monotonic_time(), longestUs = 0; }
    // Includes the gap still open at the time of reading. If the last turn was at 20 ms and this
    // is asked at 95 ms, the answer is at least 75, though no later turn has recorded it.
    double longestMs() const {
        return static_cast<double>(std::max(longestUs, g_get_monotonic_time() - lastTick)) / 1000.0;
    }
};
GapWatch gaps;
// With QUILLORA_BENCH_STALL_MS=N, the main thread's stack goes to standard
// error (unsymbolised: pipe it through c++filt) whenever the main loop has not
// turned for N ms: what held it, where the gaps alone only say how long.
std::atomic<gint64> lastTurnUs{0};
pthread_t mainThread;

void printStack(int) {
    void* frames[64];
    const int count = backtrace(frames, 64);
    constexpr char kMark[] = "---- the main loop held here:\n";
    if (::write(STDERR_FILENO, kMark, sizeof kMark - 1) < 0) return;
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

void watchForHolds() {
    const char* limit = std::getenv("QUILLORA_BENCH_STALL_MS");
    if (!limit || std::atoll(limit) <= 0) return;
    const gint64 limitUs = std::atoll(limit) * 1000;
    void* warm[1];
    backtrace(warm, 1);  // loads the unwinder now, not inside the handler
    mainThread = pthread_self();
    struct sigaction action = {};
    action.sa_handler = printStack;
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &action, nullptr);
    std::thread([limitUs] {
        gint64 reported = 0;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const gint64 turn = lastTurnUs.load();
            if (turn != 0 && turn != reported && g_get_monotonic_time() - turn > limitUs) {
                reported = turn;
                pthread_kill(mainThread, SIGUSR2);
            }
        }
    }).detach();
}

gboolean onTick(gpointer) {
    const gint64 now = g_get_monotonic_time();
    lastTurnUs.store(now);
    if (gaps.lastTick) gaps.longestUs = std::max(gaps.longestUs, now - gaps.lastTick);
    gaps.lastTick = now;
    return G_SOURCE_CONTINUE;
}

// A bare WebKitGTK view with a handler that only notes when a message arrives.
class FloorView {
  public:
    // Registers the handler and connects its signal before the page loads, so that
    // `messageHandlers.floor` exists when the page's script posts to it.
    FloorView() {
        manager_ = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler(manager_, "floor", nullptr);
        g_signal_connect(manager_, "script-message-received::floor",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer self) {
                             // Notes the time and leaves the message's value untouched, so no
                             // parsing or copying by this program enters the floor.
                             static_cast<FloorView*>(self)->arrival_ = wallMs();
                         }),
                         this);
        window_ = gtk_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
        view_ = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager_, nullptr));
        gtk_window_set_child(GTK_WINDOW(window_), GTK_WIDGET(view_));
        gtk_window_present(GTK_WINDOW(window_));
        // Connected before the load begins, so the finished event cannot be missed.
        g_signal_connect(view_, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                             if (event == WEBKIT_LOAD_FINISHED)
                                 static_cast<FloorView*>(self)->loaded_ = true;
                         }),
                         this);
        webkit_web_view_load_html(view_, kPage, e2e::testSettings().panelOriginURL.c_str());
    }
    ~FloorView() {
        // Destroying the window lets go of the view. The manager needs its own unref, for the
        // reference that webkit_user_content_manager_new returned.
        gtk_window_destroy(GTK_WINDOW(window_));
        g_object_unref(manager_);
    }
    // The signal handlers hold `this`, so a copy would leave them reporting to the first object.
    FloorView(const FloorView&) = delete;
    FloorView& operator=(const FloorView&) = delete;

    bool waitUntilLoaded() {
        return e2e::runMainLoopUntil([this] { return loaded_; }, 60s);
    }
    // Post to arrival of an import of `bytes`, in ms; negative on failure.
    double floorMs(std::size_t bytes, const std::string& id) {
        auto made = e2e::evaluate(view_, "makeText(" + std::to_string(bytes) + ")", 300s);
        if (!made) return fail("floor makeText: " + made.error), -1;
        // Cleared before the post, because the message may arrive while evaluate is still waiting
        // for the script's result. Clearing it afterwards could wipe that arrival and leave the
        // wait below to time out.
        arrival_ = 0;
        auto posted = e2e::evaluate(view_, "postImport('" + id + "', 'floor')", 300s);
        if (!posted) return fail("floor post: " + posted.error), -1;
        if (!e2e::runMainLoopUntil([this] { return arrival_ > 0; }, 600s))
            return fail("the floor's message never arrived"), -1;
        e2e::evaluate(view_, "window.text = ''");
        // The script's value is the page's time just before postMessage, and arrival_ is this
        // process's time in the handler. Both are milliseconds since the epoch.
        return arrival_ - posted.value->get<double>();
    }

  private:
    WebKitUserContentManager* manager_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool loaded_ = false;
    double arrival_ = 0;
};

// What the page made: the length of the text, not of the bytes it encodes, and their hash as
// lower-case hex, left empty unless one was asked for.
struct Made {
    std::size_t textBytes = 0;
    std::string sha256;
};

std::optional<Made> makeText(e2e::Panel& panel, std::size_t bytes, bool hash = false) {
    auto made = panel.evaluate("makeText(" + std::to_string(bytes) + ")", 300s);
    if (!made) return fail("makeText: " + made.error), std::nullopt;
    Made out{made.value->get<std::size_t>(), {}};
    if (hash) {
        // The digest resolves after makeText has returned. makeText first sets `sha` to null, so
        // this wait cannot pick up the hash of an earlier text.
        if (!panel.waitFor("window.sha !== null", 300s)) return fail("no hash"), std::nullopt;
        auto sha = panel.evaluate("window.sha");
        if (!sha) return fail("reading the hash: " + sha.error), std::nullopt;
        out.sha256 = sha.value->get<std::string>();
    }
    return out;
}

// Posts with `postScript` and waits for the page's acknowledgement of `id`.
struct Answered {
    nlohmann::json ack;
    double postToAckMs = 0;
    double postReturnsMs = 0;  // post to postMessage returning in the page
    double longestGapMs = 0;
    double uiGrowthMiB = 0;
    // Negative when the web process's could not be read (it can change between
    // the listing and the reading).
    double webGrowthMiB = -1;
};

// Measures one post. Baselines and peak resets come first, then the gap clock, then the post; the
// readings are taken as soon as the acknowledgement is seen, before further scripts can add to
// them. The id must be new each time, because the page keeps old acknowledgements and a repeated
// id would match at once. It goes into the script unescaped, so it must hold no quotes.
std::optional<Answered> postAndWait(e2e::Panel& panel, const std::string& postScript,
                                    const std::string& id) {
    const std::string web = largestWebProcess();
    // Growth is the later peak less this resident size: 204800 KiB before and a peak of 307200 KiB
    // make 100 MiB.
    const long uiBefore = statusKiB("VmRSS");
    const long webBefore = web.empty() ? -1 : statusKiB(web, "VmRSS");
    const bool webReset = !web.empty() && resetHighWaterMark(web);
    resetHighWaterMark();
    gaps.start();
    // The value that comes back is the page's time from just before postMessage, the start of both
    // durations below.
    auto posted = panel.evaluate(postScript, 300s);
    if (!posted) return fail("post: " + posted.error), std::nullopt;
    if (!panel.waitFor("acks.some((a) => a.id === '" + id + "')", 600s))
        return fail("no ack for " + id), std::nullopt;
    Answered out;
    out.longestGapMs = gaps.longestMs();
    out.uiGrowthMiB = static_cast<double>(statusKiB("VmHWM") - uiBefore) / 1024.0;
    // If the web process has gone by now, its peak reads as -1 and the difference turns negative,
    // which callers leave out of their results.
    if (webReset && webBefore >= 0)
        out.webGrowthMiB = static_cast<double>(statusKiB(web, "VmHWM") - webBefore) / 1024.0;
    auto ack = panel.evaluate("acks.find((a) => a.id === '" + id + "')");
    if (!ack) return fail("reading the ack: " + ack.error), std::nullopt;
    auto returned = panel.evaluate("window.returned");
    if (!returned) return fail("reading the return: " + returned.error), std::nullopt;
    out.ack = *ack.value;
    // Both times come from the page's clock, so the delay until waitFor notices the
    // acknowledgement is not counted.
    out.postToAckMs = out.ack["t"].get<double>() - posted.value->get<double>();
    out.postReturnsMs = returned.value->get<double>() - posted.value->get<double>();
    return out;
}

// "16,64" gives {16, 64}; the numbers are MiB, which the callers turn into bytes. stoull throws on
// an item that does not start with a number.
std::vector<std::size_t> parseList(const std::string& text) {
    std::vector<std::size_t> values;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) values.push_back(std::stoull(item));
    return values;
}

struct Arguments {
    std::vector<std::size_t> sizes;
    int runs = 3;
    bool hash = false;
    bool streamsOnly = false;
};

Arguments parseArguments(int argc, char** argv, std::vector<std::size_t> sizes) {
    Arguments arguments{std::move(sizes)};
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--hash") arguments.hash = true;
        if (arg == "--streams-only") arguments.streamsOnly = true;
        if (i + 1 >= argc) continue;
        if (arg == "--sizes") arguments.sizes = parseList(argv[i + 1]);
        if (arg == "--runs") arguments.runs = std::max(1, std::stoi(argv[i + 1]));
    }
    return arguments;
}

bool extensionLoaded() {
    // From /x/bin/panel_bench this looks for /x/lib/quillora/web-extensions. The answer rests on
    // that directory being there, not on asking the web process.
    const auto beside =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "lib" /
        "quillora" / "web-extensions";
    std::error_code error;
    return std::filesystem::is_directory(beside, error);
}

void printPath() {
    std::printf("path: %s\n\n", extensionLoaded()
                                    ? "the web process extension (large texts off the channel)"
                                    : "the channel only (no extension beside this binary)");
}

// Each run posts through the panel, checks the file that was written, then sends a text of the
// same size through the bare view. A failed step ends the program with 1, so a row is printed only
// when all its runs succeeded.
int importMain(int argc, char** argv) {
    const Arguments arguments = parseArguments(argc, argv, {16, 64, 256});
    e2e::PanelOptions options;
    options.pageHtml = kPage;
    e2e::Panel panel(std::move(options));
    if (!panel.waitUntilLoaded()) return fail("page did not load"), 1;
    FloorView floor;
    if (!floor.waitUntilLoaded()) return fail("the bare view did not load"), 1;
    g_timeout_add(10, onTick, nullptr);
    printPath();

    // The first post of a process is slow for reasons of its own.
    if (!makeText(panel, 64 * 1024) || !postAndWait(panel, "postImport('warm')", "warm")) return 1;
    // The bare view has a first post of its own to get out of the way.
    if (floor.floorMs(64 * 1024, "warm") < 0) return 1;

    std::printf(
        "| size MiB | text MiB | post->ack ms | post returns ms | bridge floor ms | "
        "post->ack / floor | longest main-loop gap ms | UI growth MiB | UI growth / text | "
        "web process growth MiB |\n|---|---|---|---|---|---|---|---|---|---|\n");
    // Runs on across sizes, so neither an acknowledgement id nor a file name comes up twice.
    int index = 1;
    for (std::size_t size : arguments.sizes) {
        std::vector<double> total, returns, floorMs, gap, uiGrowth, webGrowth;
        double textMiB = 0;
        for (int r = 0; r < arguments.runs; ++r) {
            const std::size_t bytes = size * 1024 * 1024;
            const std::string id = "i" + std::to_string(index++);
            const auto made = makeText(panel, bytes);
            if (!made) return 1;
            textMiB = static_cast<double>(made->textBytes) / kMiB;
            const auto answered = postAndWait(panel, "postImport('" + id + "')", id);
            if (!answered) return 1;
            if (!answered->ack["ok"].get<bool>()) return fail("import refused"), 1;
            // Lets go of the panel's text before the bare view makes one of the same size.
            panel.evaluate("window.text = ''");
            // With an error code a missing directory yields an empty loop instead of an exception,
            // and the run ends at the "not found" check.
            std::error_code error;
            bool found = false;
            for (const auto& entry : std::filesystem::directory_iterator(
                     E2EEnvironment::downloads() / "Quillora", error)) {
                // Searches within the name, so text added before or after it does no harm. The
                // ".bin" closes the id: "bench-i1.bin" does not occur in "bench-i10.bin".
                if (entry.path().filename().string().find("bench-" + id + ".bin") ==
                    std::string::npos)
                    continue;
                if (entry.file_size() != bytes) return fail("imported file has the wrong size"), 1;
                found = true;
                // Removing each import keeps large files from piling up over the runs.
                std::filesystem::remove(entry.path(), error);
            }
            if (!found) return fail("imported file not found"), 1;
            total.push_back(answered->postToAckMs);
            returns.push_back(answered->postReturnsMs);
            gap.push_back(answered->longestGapMs);
            uiGrowth.push_back(answered->uiGrowthMiB);
            if (answered->webGrowthMiB >= 0) webGrowth.push_back(answered->webGrowthMiB);
            const double f = floor.floorMs(bytes, "f" + id);
            if (f < 0) return 1;
            floorMs.push_back(f);
        }
        // Times: medians; gaps and memory: the largest of the runs.
        std::printf("| %zu | %.1f | %.0f | %.0f | %.0f | %.2f | %.0f | %.1f | %.3f | %s |\n", size,
                    textMiB, median(total), median(returns), median(floorMs),
                    median(total) / median(floorMs), maximum(gap), maximum(uiGrowth),
                    maximum(uiGrowth) / textMiB,
                    webGrowth.empty() ? "n/a" : fixed(maximum(webGrowth), 1).c_str());
        // Shows each row as soon as its size is done, even when stdout is a pipe or a file.
        std::fflush(stdout);
    }
    return 0;
}

// --- upload ---

// curl's own total time in ms; negative on failure.
double curlMs(const std::string& caFile, const std::string& resolve, const std::string& url,
              const std::filesystem::path& file) {
    try {
        // The content type keeps its default, application/octet-stream, the same one the page's
        // upload names. An exception becomes a message and a negative time, the form the callers
        // test for.
        return curlUploadSeconds({"curl", caFile, resolve}, file, url) * 1000.0;
    } catch (const std::exception& error) {
        return fail(error.what()), -1;
    }
}

std::filesystem::path randomFile(const std::filesystem::path& path, std::size_t bytes) {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    // Copies in pieces of at most 4 MiB, so memory use does not follow the file's size: 6 MiB goes
    // as 4 and then 2.
    std::vector<char> piece(4u << 20);
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t n = std::min(left, piece.size());
        random.read(piece.data(), static_cast<std::streamsize>(n));
        out.write(piece.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    return path;
}

// Panel and curl send to one server, with the same certificate authority and address override, so
// their times can be compared. The server answers 201 to everything because curlUploadSeconds
// accepts nothing else.
int uploadMain(int argc, char** argv) {
    const Arguments arguments = parseArguments(argc, argv, {64, 256});
    test::TemporaryDirectory scratch;
    test::TestCertificateAuthority authority("Quillora Bench CA");
    const std::string host = test::kStorageHost;
    const auto caFile = scratch.write("ca.pem", authority.certificatePem()).string();
    test::TestHttpsServer server(
        authority.issue({host}),
        [](const test::ReceivedRequest&) {
            test::ServerReply reply;
            reply.status = 201;
            return reply;
        },
        test::ServerOptions{.keepBodies = false, .hashBodies = arguments.hash});
    // Sends the certificate's host name to the loopback address, so TLS checks the name as usual
    // without a DNS entry.
    const std::string resolve = host + ":" + std::to_string(server.port()) + ":127.0.0.1";
    // The name ends the path, just before the "?", which is where `check` looks for it.
    auto url = [&](const std::string& name) {
        return "https://" + host + ":" + std::to_string(server.port()) + "/bench/" + name +
               "?X-Goog-Signature=bench";
    };
    // Takes the place of the panel's own session, so its uploads trust the scratch authority and
    // resolve the host to this server.
    auto http = std::make_shared<CurlHttpSession>(CurlHttpSession::Options{caFile, {resolve}});

    e2e::PanelOptions options;
    options.pageHtml = kPage;
    options.adjustServices = [http](PlatformServices& services) { services.httpSession = http; };
    e2e::Panel panel(std::move(options));
    if (!panel.waitUntilLoaded()) return fail("page did not load"), 1;
    // Must be set before makeText runs, which reads it to decide whether to hash.
    if (arguments.hash) panel.evaluate("window.wantHash = true");
    g_timeout_add(10, onTick, nullptr);
    printPath();

    // Judges an upload by the first request that carries its name. The slash and the "?" bound the
    // name, so "/u1?" matches neither "/u10?" nor "/curl-u1?". Without --hash it accepts at once,
    // and neither length nor hash is compared.
    auto check = [&](const std::string& name, std::size_t bytes, const std::string& sha) {
        if (!arguments.hash) return true;
        for (const auto& request : server.requests()) {
            if (request.target.find("/" + name + "?") == std::string::npos) continue;
            return request.bodyLength == bytes && request.bodySha256 == sha;
        }
        return false;
    };

    if (!makeText(panel, 64 * 1024) ||
        !postAndWait(panel, "postUpload('warm', '" + url("warm") + "')", "warm"))
        return 1;

    std::printf(
        "| size MiB | post->ack ms | curl -T ms | post returns ms | post->ack / (curl + post "
        "returns) | "
        "longest main-loop gap ms | UI growth MiB | web process growth MiB |\n"
        "|---|---|---|---|---|---|---|---|\n");
    int index = 1;
    for (std::size_t size : arguments.sizes) {
        const std::size_t bytes = size * 1024 * 1024;
        // Written once per size, outside all timing, and read again by each curl run.
        const auto file = randomFile(scratch.path() / "payload.bin", bytes);
        std::vector<double> panelMs, curl, decodeMs, gap, uiGrowth, webGrowth;
        for (int r = 0; r < arguments.runs; ++r) {
            const std::string id = "u" + std::to_string(index++);
            // Alternate which goes first, so neither always meets a colder cache.
            for (int step = 0; step < 2; ++step) {
                // In run 0 the panel goes at step 0 and curl at step 1. In run 1 the right side is
                // false, so step 0 goes to curl and step 1 to the panel.
                if ((step == 0) == (r % 2 == 0)) {
                    const auto made = makeText(panel, bytes, arguments.hash);
                    if (!made) return 1;
                    const auto answered =
                        postAndWait(panel, "postUpload('" + id + "', '" + url(id) + "')", id);
                    if (!answered) return 1;
                    panel.evaluate("window.text = ''");
                    if (!answered->ack["ok"].get<bool>()) return fail("upload failed"), 1;
                    if (!check(id, bytes, made->sha256))
                        return fail("the server received other bytes"), 1;
                    panelMs.push_back(answered->postToAckMs);
                    decodeMs.push_back(answered->postReturnsMs);
                    gap.push_back(answered->longestGapMs);
                    uiGrowth.push_back(answered->uiGrowthMiB);
                    if (answered->webGrowthMiB >= 0) webGrowth.push_back(answered->webGrowthMiB);
                } else {
                    const double ms = curlMs(caFile, resolve, url("curl-" + id), file);
                    if (ms < 0) return 1;
                    curl.push_back(ms);
                }
            }
        }
        std::filesystem::remove(file);
        // Added to curl's time in the ratio, since curl starts from raw bytes while the panel must
        // first take in the text. With 500 ms for the panel, 400 for curl and 100 here, the ratio
        // is 1.00.
        const double decode = median(decodeMs);
        std::printf("| %zu | %.0f | %.0f | %.0f | %.2f | %.0f | %.1f | %s |\n", size,
                    median(panelMs), median(curl), decode,
                    median(panelMs) / (median(curl) + decode), maximum(gap), maximum(uiGrowth),
                    webGrowth.empty() ? "n/a" : fixed(maximum(webGrowth), 1).c_str());
        std::fflush(stdout);
    }
    return 0;
}

// --- media as bytes ---

// The machine's shared memory (memory files, tmpfs), from /proc/meminfo, in KiB.
long sharedMemoryKiB() {
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);) {
        if (line.rfind("Shmem:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The largest growth of the machine's shared memory since `start`, sampled
// every 100 ms on the main loop.
struct SharedWatch {
    long base = 0;
    long peak = 0;
    void start() { base = peak = sharedMemoryKiB(); }
    double growthMiB() const { return static_cast<double>(peak - base) / 1024.0; }
};
SharedWatch shared;

gboolean onSharedTick(gpointer) {
    shared.peak = std::max(shared.peak, sharedMemoryKiB());
    return G_SOURCE_CONTINUE;
}

// Writes back what earlier runs left dirty, so that neither an import nor dd
// pays for the one before it.
void settleDisk() { ::sync(); }

// `dd` of `mib` MiB of zeros into `folder`, in ms (its own elapsed time).
double ddMs(const std::filesystem::path& folder, std::size_t mib) {
    settleDisk();
    const auto file = folder / "dd-bench.bin";
    const std::string command = "dd if=/dev/zero of=" + shellQuoted(file.string()) +
                                " bs=1M count=" + std::to_string(mib) + " 2>/dev/null";
    const double start = wallMs();
    const int status = std::system(command.c_str());
    const double elapsed = wallMs() - start;
    std::error_code error;
    std::filesystem::remove(file, error);
    return status == 0 ? elapsed : -1;
}

struct BytesRun {
    double postToAckMs = 0;
    double longestGapMs = 0;
    double pageGapMs = 0;
    double growthMiB = 0;  // UI + web process + shared memory
    double uiMiB = 0, webMiB = 0, sharedMiB = 0;
};

std::optional<BytesRun> runBytes(e2e::Panel& panel, const std::string& postScript,
                                 const std::string& id) {
    shared.start();
    const auto answered = postAndWait(panel, postScript, id);
    if (!answered) return std::nullopt;
    if (!answered->ack["ok"].get<bool>()) return fail(id + " was refused"), std::nullopt;
    auto pageGap = panel.evaluate("clearInterval(window.pageTimer), window.pageGap");
    BytesRun run;
    run.postToAckMs = answered->postToAckMs;
    run.longestGapMs = answered->longestGapMs;
    run.pageGapMs = pageGap ? pageGap.value->get<double>() : -1;
    run.uiMiB = std::max(0.0, answered->uiGrowthMiB);
    run.webMiB = std::max(0.0, answered->webGrowthMiB);
    run.sharedMiB = std::max(0.0, shared.growthMiB());
    run.growthMiB = run.uiMiB + run.webMiB + run.sharedMiB;
    return run;
}

// Imports of a stream and of a Blob, against dd; uploads of a stream of known
// length and of a Blob, against curl -T; growth and holds of each.
int bytesMain(int argc, char** argv) {
    const Arguments arguments = parseArguments(argc, argv, {1024, 3072});
    test::TemporaryDirectory scratch;
    test::TestCertificateAuthority authority("Quillora Bench CA");
    const std::string host = test::kStorageHost;
    const auto caFile = scratch.write("ca.pem", authority.certificatePem()).string();
    test::TestHttpsServer server(
        authority.issue({host}),
        [](const test::ReceivedRequest&) {
            test::ServerReply reply;
            reply.status = 201;
            return reply;
        },
        test::ServerOptions{.keepBodies = false, .hashBodies = false});
    const std::string resolve = host + ":" + std::to_string(server.port()) + ":127.0.0.1";
    auto url = [&](const std::string& name) {
        return "https://" + host + ":" + std::to_string(server.port()) + "/bench/" + name +
               "?X-Goog-Signature=bench";
    };
    auto http = std::make_shared<CurlHttpSession>(CurlHttpSession::Options{caFile, {resolve}});
    e2e::PanelOptions options;
    options.pageHtml = kPage;
    options.adjustServices = [http](PlatformServices& services) { services.httpSession = http; };
    e2e::Panel panel(std::move(options));
    if (!panel.waitUntilLoaded()) return fail("page did not load"), 1;
    g_timeout_add(10, onTick, nullptr);
    g_timeout_add(100, onSharedTick, nullptr);
    watchForHolds();
    printPath();
    const auto folder = E2EEnvironment::downloads() / "Quillora";
    auto removeImports = [&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            std::filesystem::remove(entry.path(), error);
    };
    // Long enough to show the tray's progress once: its first frame compiles
    // the renderer's shaders (tens of ms in a software GL), once per process.
    if (!runBytes(panel, "postBytes('warm', 'import-media', streamOf(1024))", "warm")) return 1;
    removeImports();

    std::printf(
        "| what | MiB | panel ms | reference ms | panel / reference | growth MiB (UI + web + "
        "shared) | UI / web / shared MiB | longest main-loop gap ms | longest page-thread gap ms "
        "|\n"
        "|---|---|---|---|---|---|---|---|---|\n");
    auto row = [](const char* what, std::size_t mib, const std::vector<BytesRun>& runs,
                  const std::vector<double>& reference) {
        std::vector<double> ms, growth, ui, web, sharedGrowth, gap, pageGap;
        for (const auto& run : runs) {
            ms.push_back(run.postToAckMs);
            growth.push_back(run.growthMiB);
            ui.push_back(run.uiMiB);
            web.push_back(run.webMiB);
            sharedGrowth.push_back(run.sharedMiB);
            gap.push_back(run.longestGapMs);
            pageGap.push_back(run.pageGapMs);
        }
        std::printf("| %s | %zu | %.0f | %.0f | %.2f | %.1f | %.1f / %.1f / %.1f | %.0f | %.0f |\n",
                    what, mib, median(ms), median(reference), median(ms) / median(reference),
                    maximum(growth), maximum(ui), maximum(web), maximum(sharedGrowth), maximum(gap),
                    maximum(pageGap));
        std::fflush(stdout);
    };
    int index = 1;
    for (std::size_t mib : arguments.sizes) {
        const std::size_t bytes = mib << 20;
        std::vector<BytesRun> streamImports, streamUploads;
        std::vector<double> dd, curl;
        const auto file = randomFile(scratch.path() / "payload.bin", bytes);
        for (int r = 0; r < arguments.runs; ++r) {
            const std::string id = "s" + std::to_string(index++);
            settleDisk();
            const auto imported = runBytes(
                panel,
                "postBytes('" + id + "', 'import-media', streamOf(" + std::to_string(mib) + "))",
                id);
            if (!imported) return 1;
            std::error_code error;
            bool found = false;
            for (const auto& entry : std::filesystem::directory_iterator(folder, error))
                found = found || entry.file_size() == bytes;
            if (!found) return fail("the streamed import is not there whole"), 1;
            removeImports();
            streamImports.push_back(*imported);
            dd.push_back(ddMs(folder, mib));
            const std::string up = "t" + std::to_string(index++);
            const auto uploaded =
                runBytes(panel,
                         "postBytes('" + up + "', 'upload-put', streamOf(" + std::to_string(mib) +
                             "), {url: '" + url(up) + "', size: " + std::to_string(bytes) + "})",
                         up);
            if (!uploaded) return 1;
            streamUploads.push_back(*uploaded);
            const double ms = curlMs(caFile, resolve, url("curl-" + up), file);
            if (ms < 0) return 1;
            curl.push_back(ms);
        }
        std::filesystem::remove(file);
        row("stream import vs dd", mib, streamImports, dd);
        row("stream upload vs curl -T", mib, streamUploads, curl);
    }
    // Blobs: one made in the page (its bytes in the engine's Blob store), and
    // a File the user picked (its bytes on disk, the file curl -T sends).
    auto blobRows = [&](const char* kind, std::size_t mib, const std::filesystem::path& file,
                        const std::string& data) -> bool {
        std::vector<BytesRun> imports, uploads;
        std::vector<double> dd, curl;
        for (int r = 0; r < arguments.runs; ++r) {
            const std::string id = "b" + std::to_string(index++);
            settleDisk();
            const auto imported =
                runBytes(panel, "postBytes('" + id + "', 'import-media', " + data + ")", id);
            if (!imported) return false;
            std::error_code error;
            bool found = false;
            for (const auto& entry : std::filesystem::directory_iterator(folder, error))
                found = found || entry.file_size() == (mib << 20);
            if (!found) return fail(std::string(kind) + " import is not there whole");
            removeImports();
            imports.push_back(*imported);
            dd.push_back(ddMs(folder, mib));
            const std::string up = "c" + std::to_string(index++);
            const auto uploaded = runBytes(
                panel,
                "postBytes('" + up + "', 'upload-put', " + data + ", {url: '" + url(up) + "'})",
                up);
            if (!uploaded) return false;
            uploads.push_back(*uploaded);
            const double ms = curlMs(caFile, resolve, url("curl-" + up), file);
            if (ms < 0) return false;
            curl.push_back(ms);
        }
        row((std::string(kind) + " import vs dd").c_str(), mib, imports, dd);
        row((std::string(kind) + " upload vs curl -T").c_str(), mib, uploads, curl);
        return true;
    };
    for (std::size_t mib : arguments.streamsOnly ? std::vector<std::size_t>{} : arguments.sizes) {
        const auto file = randomFile(scratch.path() / "payload.bin", mib << 20);
        // The same file curl sends, picked in the panel's file chooser.
        panel.evaluate("document.getElementById('pick').value = ''");
        panel.evaluate("document.getElementById('pick').click()");
        GtkWidget* dialog = e2e::waitForFileChooserDialog();
        if (!dialog || !e2e::selectInFileChooser(dialog, scratch.path(), "payload.bin") ||
            !e2e::respondToFileChooser(dialog, GTK_RESPONSE_ACCEPT) ||
            !panel.waitFor("document.getElementById('pick').files.length === 1"))
            return fail("no file was picked"), 1;
        // WebKit's web process does not survive a Blob of 3 GiB made in memory
        // (a bare WebKitWebView neither): from 2 GiB on, the Blob is made of
        // the picked file.
        const bool inMemory = mib < 2048;
        const auto made = panel.evaluate(
            inMemory ? "makeBlob(" + std::to_string(mib) + ")"
                     : std::string("(window.blob = new Blob([document.getElementById('pick')"
                                   ".files[0]])).size"),
            300s);
        if (!made) return fail("no Blob: " + made.error), 1;
        if (!blobRows(inMemory ? "Blob" : "Blob of the File", mib, file, "window.blob")) return 1;
        panel.evaluate("window.blob = null");
        if (!blobRows("File", mib, file, "document.getElementById('pick').files[0]")) return 1;
        std::filesystem::remove(file);
    }
    return 0;
}

// --- start ---

std::string shippedPage() {
    // A file that cannot be opened gives an empty string, which startChild reports as a missing
    // page.
    std::ifstream file(
        std::filesystem::path(QUILLORA_BUNDLE_BUILD_DIR) / "Resources" / "panel" / "index.html",
        std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Global because the callback captures nothing; each child process loads one page, so it is never
// reset.
bool loaded = false;

void reportWhenLoaded(WebKitWebView* view) {
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         // timeChild compares the entire line with "loaded", so the two must
                         // change together. The flush matters because stdout is a pipe here, and
                         // the text would otherwise sit in the buffer until exit.
                         std::fputs("loaded\n", stdout);
                         std::fflush(stdout);
                         loaded = true;
                     }),
                     nullptr);
}

// Runs in the spawned process. Any kind other than "panel" opens the bare window. A timed-out load
// also returns 0: the parent goes by the printed line, not by the exit status.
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
    // The child's stdout becomes the pipe's write end, which carries its "loaded" line back here.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string mode = "start-child";
    // The pointers refer to `self`, `mode` and `kind`, which must stay alive and unchanged until
    // posix_spawn returns.
    std::vector<char*> args{self.data(), mode.data(), const_cast<char*>(kind.c_str()), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or the read loop would never see the end of the pipe
    // when a child exits without reporting.
    close(pipeFds[1]);
    double elapsed = -1;
    if (spawned == 0) {
        std::string line;
        char c = 0;
        // Reads byte by byte, so the clock stops as soon as the newline arrives. Other lines the
        // child prints are dropped, and if the pipe ends first `elapsed` stays at -1.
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
        // Waits for the child to exit, so that its shut-down does not overlap the next start. That
        // time is not in `elapsed`, which is already fixed.
        waitpid(pid, &status, 0);
    } else {
        close(pipeFds[0]);
    }
    return elapsed;
}

int startMain(int argc, char** argv) {
    int runs = 5;
    // Steps by two, over pairs of option and value; an option without a value is ignored.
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
    if (mode != "import" && mode != "upload" && mode != "bytes" && mode != "start-child") {
        std::fprintf(stderr, "usage: panel_bench import|upload|bytes|start [options]\n");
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
    const int status = mode == "import"   ? bench::importMain(argc, argv)
                       : mode == "upload" ? bench::uploadMain(argc, argv)
                       : mode == "bytes"  ? bench::bytesMain(argc, argv)
                                          : bench::startChild(argc > 2 ? argv[2] : "");
    if (!child) e2e::E2EEnvironment::tearDown();
    return status;
}
