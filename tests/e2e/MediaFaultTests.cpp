// Media handed over as bytes when the other end fails them: an upload server
// that stalls, resets or answers early, a page's stream that stops, and a
// chosen file that changed or vanished before or while its bytes were read.
// Each is answered once, leaves nothing written or sent and holds nothing (no
// pipe at either end, no import file, no budget: the panel's budget here is two
// transfers' windows, and two transfers at once must go through afterwards).
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "CurlHttpSession.h"
#include "E2EEnvironment.h"
#include "FileChooserDriver.h"
#include "GtkViewFactory.h"
#include "PanelHarness.h"
#include "quillora/platform/TransferPipe.h"
#include "support/Bytes.h"
#include "support/TestCertificates.h"
#include "support/TestHosts.h"
#include "support/TestHttpsServer.h"
#include "support/TimeoutCappingSession.h"

namespace quillora::e2e {
namespace {

using nlohmann::json;
using test::patternBytes;
using test::ReceivedRequest;
using test::ServerReply;

constexpr const char* kPageScript = R"html(
<input id=pick type=file>
<script type="module">
import { importMedia, uploadPut } from "./quillora-bridge.js";
// `size` bytes of (i * 31 + 7) & 255.
window.patternBytes = (size) => {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 31 + 7) & 255;
  return bytes;
};
window.patternStream = (size) => {
  const all = patternBytes(size);
  let offset = 0;
  return new ReadableStream({
    pull(controller) {
      if (offset >= size) return controller.close();
      const next = Math.min(size, offset + (1 << 20));
      controller.enqueue(all.slice(offset, next));
      offset = next;
    },
  }, { highWaterMark: 0 });
};
// The pattern's first `given` bytes, then a stream that never goes on.
window.stallingStream = (given) => {
  let sent = false;
  return new ReadableStream({
    pull(controller) {
      if (sent) return new Promise(() => {});
      sent = true;
      controller.enqueue(patternBytes(given));
    },
  }, { highWaterMark: 0 });
};
// An import that holds the import queue: a few bytes, then nothing until
// releaseAhead() fails it.
window.aheadStream = () => {
  let sent = false;
  return new ReadableStream({
    pull(controller) {
      if (sent) return new Promise(() => (window.releaseAhead = () => controller.error(new Error("gone"))));
      sent = true;
      controller.enqueue(patternBytes(16));
    },
  }, { highWaterMark: 0 });
};
window.base64Of = (bytes) => {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000)
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
};
window.acks = [];
window.__quilloraUploadAck = (id, ok, status) => acks.push([id, ok, status]);
window.__quilloraImportAck = (id, ok) => acks.push([id, ok]);
window.answersTo = (id) => acks.filter((a) => a[0] === id);
window.post = (body) => window.webkit.messageHandlers.quillora.postMessage(body);
window.results = {};
window.record = (id, promise) =>
  promise.then((value) => (results[id] = value), (e) => (results[id] = "error: " + e.name));
window.libraryUpload = (id, url, data) => record(id, uploadPut(url, "application/octet-stream", data));
window.libraryImport = (id, name, data) => record(id, importMedia(name, data));
// What the page meets when it reads the chosen file itself.
window.readOf = (blob) => blob.slice(0, 16).arrayBuffer().then(() => "read", (e) => e.name);
window.chosen = () => document.getElementById("pick").files[0];
window.ready = true;
</script>)html";

// Descriptors of `pid` that are pipes.
std::size_t pipesOf(pid_t pid) {
    std::size_t count = 0;
    std::error_code error;
    const auto folder = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::error_code unreadable;
        const auto target = std::filesystem::read_symlink(entry.path(), unreadable);
        if (!unreadable && target.string().starts_with("pipe:")) ++count;
    }
    return count;
}

// Whether a pipe of this process holds at least `bytes` unread.
bool aPipeHolds(int bytes) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        const auto target = std::filesystem::read_symlink(entry.path(), unreadable);
        if (unreadable || !target.string().starts_with("pipe:")) continue;
        int unread = 0;
        if (::ioctl(std::stoi(entry.path().filename().string()), FIONREAD, &unread) == 0 &&
            unread >= bytes)
            return true;
    }
    return false;
}

// Pipes held by the panel and by its page's processes.
struct HeldPipes {
    std::size_t panel = 0;
    std::size_t page = 0;
    bool operator<=(const HeldPipes& other) const {
        return panel <= other.panel && page <= other.page;
    }
};

HeldPipes heldPipes() {
    HeldPipes held{pipesOf(getpid()), 0};
    for (const pid_t pid : descendantsNamed(kWebProcessName)) held.page += pipesOf(pid);
    return held;
}

// Bodies the server stops reading midway wait here, each until the test lets
// it go on (or the test ends).
class Gate {
  public:
    void pass() {
        std::unique_lock lock(mutex_);
        const std::size_t ticket = waiting_++;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ > ticket; });
    }
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    void releaseOne() {
        std::lock_guard lock(mutex_);
        ++released_;
        changed_.notify_all();
    }
    void releaseAll() {
        std::lock_guard lock(mutex_);
        released_ = SIZE_MAX;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t waiting_ = 0;
    std::size_t released_ = 0;
};

// What the storage server does with a request, by the first part of its path.
// "while": the body waits midway until the test lets it go on.
enum class Behaviour { answer, stall, reset, early403, early200, pauseWhile };

Behaviour behaviourOf(const ReceivedRequest& request) {
    const std::map<std::string, Behaviour> table = {{"/stall/", Behaviour::stall},
                                                    {"/reset/", Behaviour::reset},
                                                    {"/early403/", Behaviour::early403},
                                                    {"/early200/", Behaviour::early200},
                                                    {"/while/", Behaviour::pauseWhile}};
    for (const auto& [prefix, behaviour] : table)
        if (request.target.starts_with(prefix)) return behaviour;
    return Behaviour::answer;
}

// Where the server's fault meets a body: long before its end, and long before
// the buffers between the two ends could hold the rest of it.
constexpr std::uint64_t kMidBody = 256 * 1024;

class MediaFaults : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The extension of this build, for every web process of this binary.
        static gtk::GtkViewFactory factory(std::filesystem::path(QUILLORA_TEST_WEB_EXTENSIONS_DIR));
        authority_ = std::make_unique<test::TestCertificateAuthority>();
        directory_ = std::make_unique<TemporaryDirectory>();
        credential_ =
            std::make_unique<test::TestCredential>(authority_->issue({test::kStorageHost}));
        caFile_ = directory_->write("ca.pem", authority_->certificatePem());
    }
    static void TearDownTestSuite() {
        credential_.reset();
        directory_.reset();
        authority_.reset();
    }

    void TearDown() override {
        closeFileChooserDialogs();
        gate_->releaseAll();
    }

    // The storage server, then the panel on it, with its own progress time-out
    // until a case cuts it to 2 s (timeOutSoon).
    void start() {
        test::ServerOptions options;
        options.keepBodies = false;
        options.hashBodies = true;
        options.keepUnfinished = true;
        // A stalled body waits midway until its upload was answered; then the
        // server reads on and sees whether the panel ended the connection.
        options.pauseRequestBody = [](const ReceivedRequest& request) {
            const auto behaviour = behaviourOf(request);
            return behaviour == Behaviour::stall || behaviour == Behaviour::pauseWhile
                       ? std::optional<std::uint64_t>(kMidBody)
                       : std::nullopt;
        };
        options.whilePaused = [gate = gate_] { gate->pass(); };
        options.cutRequestBody = [](const ReceivedRequest& request) {
            return behaviourOf(request) == Behaviour::reset ? std::optional<std::uint64_t>(kMidBody)
                                                            : std::nullopt;
        };
        options.answerBeforeBody = [](const ReceivedRequest& request) {
            const auto behaviour = behaviourOf(request);
            return behaviour == Behaviour::early403 || behaviour == Behaviour::early200
                       ? std::optional<std::uint64_t>(kMidBody)
                       : std::nullopt;
        };
        server_ = std::make_unique<test::TestHttpsServer>(
            *credential_,
            [](const ReceivedRequest& request) {
                ServerReply reply;
                reply.status = behaviourOf(request) == Behaviour::early403 ? 403 : 200;
                return reply;
            },
            std::move(options));

        std::error_code ignored;
        std::filesystem::remove_all(importFolder(), ignored);
        PanelOptions panelOptions;
        panelOptions.settings.pendingTextBudget = 2 * kTransferWindow;
        panelOptions.pageHtml = test::readFile(QUILLORA_BRIDGE_IMPORTMAP) + kPageScript;
        capping_ = std::make_shared<test::TimeoutCappingSession>(
            std::make_shared<CurlHttpSession>(CurlHttpSession::Options{
                caFile_.string(), {test::resolveEntry(test::kStorageHost, server_->port())}}),
            std::nullopt);
        panelOptions.adjustServices = [capping = capping_](PlatformServices& services) {
            services.httpSession = capping;
        };
        panel_ = std::make_unique<Panel>(std::move(panelOptions));
        ASSERT_TRUE(panel_->waitUntilLoaded());
        ASSERT_TRUE(panel_->waitFor("window.ready === true"));
        // One transfer of each direction first: what the panel and the page
        // hold between transfers from then on is the baseline.
        ASSERT_NO_FATAL_FAILURE(uploadGoesThrough("warm-up"));
        ASSERT_TRUE(
            panel_->evaluate("post({type: 'import-media', ackId: 'warm-import', name: 'warm.bin', "
                             "data: patternStream(3 << 20)}), true"));
        ASSERT_TRUE(panel_->waitFor("answersTo('warm-import').length === 1"));
        std::filesystem::remove_all(importFolder(), ignored);
        baseline_ = heldPipes();
    }

    std::string url(const std::string& target) const {
        return test::urlOf(test::kStorageHost, server_->port(), target);
    }

    // The next upload fails once nothing moved for 2 s, as a stalled one does
    // after the panel's own time-out. Only for cases where a time-out gives the
    // answer that is wanted: on a loaded machine any upload may wait that long.
    void timeOutSoon() { capping_->setCap(std::chrono::seconds(2)); }

    // The one answer the page got for `id`, once a later transfer was answered too.
    json onlyAnswerTo(const std::string& id) {
        if (!panel_->waitFor("answersTo(" + json(id).dump() + ").length > 0")) return "no answer";
        capping_->setCap(std::nullopt);
        uploadGoesThrough("after-" + id);
        auto answers = panel_->evaluate("answersTo(" + json(id).dump() + ")");
        if (!answers) return "no value";
        if (answers.value->size() != 1) return *answers.value;
        return (*answers.value)[0];
    }

    // Streams of 2 MiB and a byte upload whole after whatever came before.
    void uploadGoesThrough(const std::string& id) {
        constexpr std::size_t size = (2u << 20) + 1;
        // Two at once, each of them a window, as much as the budget lets be held.
        const std::vector<std::string> ids = {id, id + "-too"};
        for (const auto& each : ids) {
            ASSERT_TRUE(
                panel_->evaluate("post({type: 'upload-put', ackId: " + json(each).dump() +
                                 ", url: " + json(url("/ok/" + each)).dump() +
                                 ", contentType: 'video/mp4', size: " + std::to_string(size) +
                                 ", data: patternStream(" + std::to_string(size) + ")}), true"));
        }
        for (const auto& each : ids) {
            ASSERT_TRUE(panel_->waitFor("answersTo(" + json(each).dump() + ").length > 0"));
            auto answers = panel_->evaluate("answersTo(" + json(each).dump() + ")");
            ASSERT_TRUE(answers);
            EXPECT_EQ(*answers.value, json::array({{each, true, 200}})) << each;
            const auto request = requestTo("/ok/" + each);
            ASSERT_TRUE(request) << each;
            EXPECT_EQ(request->bodySha256, test::sha256Hex(patternBytes(size))) << each;
        }
    }

    std::optional<ReceivedRequest> requestTo(const std::string& path) const {
        for (const auto& request : server_->requests())
            if (request.target == path) return request;
        return std::nullopt;
    }

    // Neither end holds a pipe more than between transfers, and no import
    // file is open.
    testing::AssertionResult holdsNothing() {
        HeldPipes now;
        if (!runMainLoopUntil([&] { return (now = heldPipes()) <= baseline_; }))
            return testing::AssertionFailure()
                   << "pipes held: panel " << now.panel << " (" << baseline_.panel
                   << " between transfers), page " << now.page << " (" << baseline_.page << ")";
        if (holdsImportFile()) return testing::AssertionFailure() << "an import file is open";
        return testing::AssertionSuccess();
    }

    // Picks `file` through the page's file input and the desktop's chooser.
    void choose(const std::filesystem::path& file) {
        ASSERT_TRUE(panel_->evaluate("document.getElementById('pick').value = '', true"));
        ASSERT_TRUE(panel_->evaluate("document.getElementById('pick').click(), true"));
        GtkWidget* dialog = waitForFileChooserDialog();
        ASSERT_NE(dialog, nullptr) << "no file chooser was shown";
        ASSERT_TRUE(selectInFileChooser(dialog, file.parent_path(), file.filename().string()));
        ASSERT_TRUE(respondToFileChooser(dialog, GTK_RESPONSE_ACCEPT));
        ASSERT_TRUE(panel_->waitFor("chosen() !== undefined && chosen().name === " +
                                    json(file.filename().string()).dump()));
    }

    static inline std::unique_ptr<test::TestCertificateAuthority> authority_;
    static inline std::unique_ptr<TemporaryDirectory> directory_;
    static inline std::unique_ptr<test::TestCredential> credential_;
    static inline std::filesystem::path caFile_;
    const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::unique_ptr<test::TestHttpsServer> server_;
    std::shared_ptr<test::TimeoutCappingSession> capping_;
    std::unique_ptr<Panel> panel_;
    HeldPipes baseline_;
};

TEST_F(MediaFaults, an_upload_server_that_stalls_resets_or_answers_early_is_answered_once) {
    ASSERT_NO_FATAL_FAILURE(start());
    // More than the buffers between the page and the server hold, so that the
    // server's fault meets the body midway.
    constexpr std::size_t size = 16u << 20;
    const std::string n = std::to_string(size);
    const struct {
        const char* kind;
        std::string data;  // the message's members for the media
    } kinds[] = {
        {"stream", "data: patternStream(" + n + "), size: " + n},
        {"blob", "data: new Blob([patternBytes(" + n + ")])"},
        // The Base64 path answers the same.
        {"base64", "base64: base64Of(patternBytes(" + n + "))"},
    };
    const struct {
        const char* path;
        json answer;  // [ok, status]
    } faults[] = {
        // Nothing moves for the time-out: the upload fails.
        {"stall", {false, 0}},
        {"reset", {false, 0}},
        // An answer is an answer, also before the body was read: libcurl
        // stops sending at an error status, and sends on after a success.
        {"early403", {false, 403}},
        {"early200", {true, 200}},
    };
    for (const auto& fault : faults) {
        for (const auto& kind : kinds) {
            const std::string id = std::string(fault.path) + "-" + kind.kind;
            SCOPED_TRACE(id);
            const std::string path = "/" + std::string(fault.path) + "/" + kind.kind;
            if (fault.path == std::string("stall")) timeOutSoon();
            ASSERT_TRUE(panel_->evaluate("post({type: 'upload-put', ackId: " + json(id).dump() +
                                         ", url: " + json(url(path)).dump() +
                                         ", contentType: 'video/mp4', " + kind.data + "}), true"));
            EXPECT_EQ(onlyAnswerTo(id), json::array({id, fault.answer[0], fault.answer[1]}));
            // What the server saw: never the whole body, except where it asked for it.
            if (fault.path == std::string("stall")) gate_->releaseOne();
            std::optional<ReceivedRequest> request;
            ASSERT_TRUE(runMainLoopUntil([&] { return (request = requestTo(path)).has_value(); }))
                << "the server saw no request";
            if (fault.path == std::string("stall")) {
                // Read on once answered: the panel had ended the connection.
                EXPECT_TRUE(request->unfinished);
                EXPECT_LT(request->bodyLength, size);
            } else if (fault.path == std::string("reset")) {
                EXPECT_TRUE(request->cut);
            } else if (fault.path == std::string("early403")) {
                EXPECT_TRUE(request->answeredEarly);
                EXPECT_TRUE(request->unfinished);
                EXPECT_LT(request->bodyLength, size);
            } else {
                EXPECT_TRUE(request->answeredEarly);
                EXPECT_FALSE(request->unfinished);
                EXPECT_EQ(request->bodyLength, size);
                EXPECT_EQ(request->bodySha256, test::sha256Hex(patternBytes(size)));
            }
            EXPECT_TRUE(holdsNothing());
        }
    }
}

// The page's stream stops midway: the request waits for its bytes, paused, and
// is still held to the time-out on progress, or ended by the server's answer.
TEST_F(MediaFaults, an_upload_whose_stream_stops_midway_ends_once_all_the_same) {
    ASSERT_NO_FATAL_FAILURE(start());
    constexpr std::size_t size = 16u << 20;
    // The answering server reads exactly what the stream gives before it
    // answers, so the answer comes while the request waits, paused, for more.
    const struct {
        const char* path;
        json answer;
        std::uint64_t given;
    } cases[] = {
        {"/ok/stream-stops", {false, 0}, 1u << 20},
        {"/early403/stream-stops", {false, 403}, kMidBody},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string id = std::string("stops-") + (c.answer[1] == 0 ? "quiet" : "answered");
        if (c.answer[1] == 0) timeOutSoon();
        ASSERT_TRUE(panel_->evaluate(
            "post({type: 'upload-put', ackId: " + json(id).dump() + ", url: " +
            json(url(c.path)).dump() + ", contentType: 'video/mp4', size: " + std::to_string(size) +
            ", data: stallingStream(" + std::to_string(c.given) + ")}), true"));
        EXPECT_EQ(onlyAnswerTo(id), json::array({id, c.answer[0], c.answer[1]}));
        std::optional<ReceivedRequest> request;
        ASSERT_TRUE(runMainLoopUntil([&] { return (request = requestTo(c.path)).has_value(); }))
            << "the server saw no request";
        EXPECT_TRUE(request->unfinished);
        EXPECT_LT(request->bodyLength, size);
        EXPECT_TRUE(holdsNothing());
    }
}

// A File keeps the size and time its file had when it was chosen; a file that
// changed or went since cannot be read, in the page or by the panel.
TEST_F(MediaFaults, a_chosen_file_that_changed_or_vanished_fails_its_transfer_once) {
    TemporaryDirectory folder;
    ASSERT_NO_FATAL_FAILURE(start());

    const struct {
        const char* id;
        const char* change;  // "truncate" or "delete"
        bool upload;
        bool whileRead;  // changed after its first bytes were sent
    } cases[] = {
        {"import-truncated", "truncate", false, false},
        {"import-deleted", "delete", false, false},
        {"upload-truncated", "truncate", true, false},
        {"upload-deleted", "delete", true, false},
        {"upload-truncated-while-read", "truncate", true, true},
        {"import-truncated-while-read", "truncate", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string id = c.id;
        // Larger than everything between the page and the server can buffer.
        const std::size_t size = c.whileRead ? (64u << 20) : (4u << 20) + 3;
        const auto file = folder.path() / (id + ".mov");
        {
            std::ofstream out(file, std::ios::binary);
            out << patternBytes(size);
        }
        // Made a while ago, as a user's media are: a change now is a change.
        std::filesystem::last_write_time(
            file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
        ASSERT_NO_FATAL_FAILURE(choose(file));
        ASSERT_TRUE(panel_->evaluate("readOf(chosen()).then((r) => (results['before-" + id +
                                     "'] = r)), true"));
        ASSERT_TRUE(panel_->waitFor("results['before-" + id + "'] === 'read'"));

        auto change = [&] {
            if (std::string(c.change) == "delete")
                std::filesystem::remove(file);
            else
                std::filesystem::resize_file(file, 1);
        };
        if (!c.whileRead) change();
        const std::string path = "/" + std::string(c.whileRead ? "while" : "before") + "/" + id;
        if (c.upload) {
            ASSERT_TRUE(panel_->evaluate("post({type: 'upload-put', ackId: " + json(id).dump() +
                                         ", url: " + json(url(path)).dump() +
                                         ", contentType: 'video/mp4', data: chosen()}), true"));
        } else {
            // Imports are written one after another: one ahead of it holds it
            // after its first window of bytes.
            if (c.whileRead) {
                ASSERT_TRUE(panel_->evaluate(
                    "post({type: 'import-media', ackId: 'ahead', name: 'ahead.bin', "
                    "data: aheadStream()}), true"));
            }
            ASSERT_TRUE(panel_->evaluate("post({type: 'import-media', ackId: " + json(id).dump() +
                                         ", name: " + json(id + ".mov").dump() +
                                         ", data: chosen()}), true"));
        }
        if (c.whileRead && c.upload) {
            // Its first bytes are at the server, which waits for the test.
            ASSERT_TRUE(runMainLoopUntil([&] { return gate_->waiting() == 1; }));
            change();
            gate_->releaseOne();
        } else if (c.whileRead) {
            // Its first window of bytes waits in its pipe, read from the file.
            ASSERT_TRUE(runMainLoopUntil([] { return aPipeHolds(512 * 1024); }));
            change();
            ASSERT_TRUE(panel_->evaluate("releaseAhead(), true"));
            ASSERT_TRUE(panel_->waitFor("answersTo('ahead').length === 1"));
        }
        // The page's own read of it fails too: the File API's NotReadableError,
        // which WebKitGTK 2.50 reports as NotFoundError for a file that changed
        // and for one that went.
        ASSERT_TRUE(panel_->evaluate("readOf(chosen()).then((r) => (results['after-" + id +
                                     "'] = r)), true"));
        ASSERT_TRUE(panel_->waitFor("'after-" + id + "' in results"));
        auto read = panel_->evaluate("results['after-" + id + "']");
        ASSERT_TRUE(read);
        EXPECT_TRUE(*read.value == "NotReadableError" || *read.value == "NotFoundError")
            << *read.value;

        EXPECT_EQ(onlyAnswerTo(id),
                  c.upload ? json::array({id, false, 0}) : json::array({id, false}));
        if (c.upload) {
            // The request went, and was aborted short of its body.
            std::optional<ReceivedRequest> request;
            ASSERT_TRUE(runMainLoopUntil([&] { return (request = requestTo(path)).has_value(); }))
                << "the server saw no request";
            EXPECT_TRUE(request->unfinished);
            EXPECT_LT(request->bodyLength, size);
        }
        EXPECT_TRUE(importedFiles().empty()) << json(importedFiles()).dump();
        EXPECT_TRUE(holdsNothing());
    }

    // Through the page library: the same answers, to the library's caller.
    const auto file = folder.path() / "library.mov";
    {
        std::ofstream out(file, std::ios::binary);
        out << patternBytes(1u << 20);
    }
    std::filesystem::last_write_time(
        file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    ASSERT_NO_FATAL_FAILURE(choose(file));
    std::filesystem::resize_file(file, 10);
    ASSERT_TRUE(
        panel_->evaluate("libraryImport('library-import', 'library.mov', chosen()), "
                         "libraryUpload('library-upload', " +
                         json(url("/before/library")).dump() + ", chosen()), true"));
    ASSERT_TRUE(panel_->waitFor("'library-import' in results && 'library-upload' in results"));
    auto results = panel_->evaluate("[results['library-import'], results['library-upload']]");
    ASSERT_TRUE(results);
    EXPECT_EQ(*results.value, json::parse(R"([false, {"ok": false, "status": 0}])"));
    EXPECT_TRUE(importedFiles().empty()) << json(importedFiles()).dump();
    EXPECT_TRUE(holdsNothing());
    uploadGoesThrough("last");
}

}  // namespace
}  // namespace quillora::e2e
