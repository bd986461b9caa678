// Media handed over as bytes: the page library writes a buffer, a Blob or a
// stream into a transfer pipe of the web process extension, and the panel has
// the kernel move it into the import's file as it comes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "E2EEnvironment.h"
#include "GtkViewFactory.h"
#include "PanelHarness.h"
#include "support/Bytes.h"
#include "support/Patience.h"

namespace quillora::e2e {
namespace {

const std::filesystem::path kBridgeImportMap = QUILLORA_BRIDGE_IMPORTMAP;

// The extension of this build, for every web process of this binary.
void loadExtension() {
    // A function-local static: the factory is built on the first call and kept until the process
    // ends, so a test may call this again at no cost.
    static gtk::GtkViewFactory factory(std::filesystem::path(QUILLORA_TEST_WEB_EXTENSIONS_DIR));
}

// Chunk `index` of the tests' media: 1 MiB of (j * 7 + 3) & 255 with the
// chunk's index in its first four bytes, so that a chunk lost, repeated or
// moved shows.
constexpr std::size_t kChunk = std::size_t{1} << 20;

// The pattern repeats every 256 bytes and a chunk is a multiple of that, so without the index all
// chunks would be equal. Chunk 5 begins 05 00 00 00, then 31, 38, 45 from j = 4 on. The page's
// chunk() must build the same bytes, so a change to one formula needs the same change in the
// other.
std::string expectedChunk(std::uint32_t index) {
    std::string chunk(kChunk, '\0');
    for (std::size_t j = 0; j < kChunk; ++j) chunk[j] = static_cast<char>((j * 7 + 3) & 255);
    // Copies the index in the host's byte order, while the page writes it little-endian; the two
    // agree on a little-endian host.
    std::memcpy(chunk.data(), &index, sizeof index);
    return chunk;
}

// The page's half of the tests. With a highWaterMark of 0 a stream makes a chunk when its reader
// asks for one, so stallAt 20 means chunks 0 to 19 were handed over and no more. The default of -1
// matches no index and so turns stall and fault off. record() stores either the answer or a string
// beginning "error: ", so a refused import (false) can be told from a rejected promise. The ready
// flag is set last, once the helpers exist.
constexpr const char* kPageScript = R"html(
<script type="module">
import { importMedia } from "./quillora-bridge.js";
const base = new Uint8Array(1 << 20);
for (let j = 0; j < base.length; j++) base[j] = (j * 7 + 3) & 255;
const chunk = (index) => {
  const bytes = base.slice();
  new DataView(bytes.buffer).setUint32(0, index, true);
  return bytes;
};
window.results = {};
window.release = null;
// `count` chunks; `stallAt`: waits there until release() is called;
// `fault`: "text" yields a string there, "error" errors the stream there.
window.mediaStream = (count, { stallAt = -1, fault = null, faultAt = -1 } = {}) => {
  let index = 0;
  return new ReadableStream({
    async pull(controller) {
      if (index === stallAt) await new Promise((resolve) => (window.release = resolve));
      if (index === faultAt && fault === "text") return controller.enqueue("not bytes");
      if (index === faultAt && fault === "error") return controller.error(new Error("broken"));
      if (index === count) return controller.close();
      controller.enqueue(chunk(index++));
    },
  }, { highWaterMark: 0 });
};
window.mediaBytes = (count) => {
  const bytes = new Uint8Array(count << 20);
  for (let i = 0; i < count; i++) bytes.set(chunk(i), i << 20);
  return bytes;
};
window.mediaBlob = (count) => new Blob(Array.from({ length: count }, (_, i) => chunk(i)));
window.record = (id, promise) => promise.then((ok) => (results[id] = ok), (e) => (results[id] = "error: " + e));
window.libraryImport = (id, name, data, options) => record(id, importMedia(name, data, options));
window.acks = [];
window.post = (body) => window.webkit.messageHandlers.quillora.postMessage(body);
window.ready = true;
</script>)html";

// The import map's text goes first: a map has to be in the document before the module whose
// imports it is to resolve.
std::string mediaPage() { return test::readFile(kBridgeImportMap) + kPageScript; }

// The extension is set up before the panel, and with it the web process, is opened. The page's
// script is a module and runs after the document is parsed, so callers wait for pageReady before
// they use its helpers.
std::unique_ptr<Panel> openMediaPanel() {
    loadExtension();
    return openPanelOnEmptyImportFolder(mediaPage());
}

// The page shown anew, as a reload shows it (the test's origin has no network).
void showPageAgain(Panel& panel) {
    // Kept in a local so that the pointer from c_str() stays valid through the call. The base URL
    // gives the page the panel's origin, against which its relative import resolves.
    const auto html = mediaPage();
    webkit_web_view_load_html(panel.webView(), html.c_str(),
                              panel.settings().panelOriginURL.c_str());
}

// True once the module has run to its last statement, which also shows that the bridge import
// resolved; had it failed, no statement of the module would run and this would time out.
testing::AssertionResult pageReady(Panel& panel) {
    return panel.waitFor("window.ready === true", ::quillora::test::kPatience);
}

// Waits for the key to exist, not for a true value, since false is an answer too. The id goes into
// script text as it is, so it must hold no quote, and it must be new to the page, or the earlier
// answer is returned at once. A timeout or failed evaluation comes back as a string, which equals
// neither true nor false and shows in the failed expectation.
nlohmann::json resultOf(Panel& panel, const std::string& id,
                        std::chrono::milliseconds limit = ::quillora::test::kPatience) {
    if (!panel.waitFor("'" + id + "' in results", limit)) return "no answer";
    auto value = panel.evaluate("results['" + id + "']");
    return value ? *value.value : nlohmann::json("no value");
}

// The file holds `count` chunks of the tests' media, compared piece by piece.
testing::AssertionResult holdsChunks(const std::filesystem::path& file, std::uint32_t count) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return testing::AssertionFailure() << "cannot read " << file;
    // One buffer of a single chunk serves the whole file, so checking 1 GiB does not need 1 GiB of
    // memory.
    std::string piece(kChunk, '\0');
    for (std::uint32_t i = 0; i < count; ++i) {
        in.read(piece.data(), static_cast<std::streamsize>(kChunk));
        if (in.gcount() != static_cast<std::streamsize>(kChunk))
            return testing::AssertionFailure() << "short at chunk " << i;
        if (piece != expectedChunk(i))
            return testing::AssertionFailure() << "chunk " << i << " differs";
    }
    // Reading whole pieces does not notice bytes after the last one. With a count of 2, a file of
    // 2097153 bytes passes the loop and is caught here.
    if (in.peek() != EOF) return testing::AssertionFailure() << "more than " << count << " chunks";
    return testing::AssertionSuccess();
}

TEST(MediaTransfer, a_one_gib_stream_arrives_byte_for_byte_through_the_library) {
    auto panel = openMediaPanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(pageReady(*panel));
    // The closing "true" makes the script's value a plain boolean in place of the import's
    // promise. The answer is fetched later from results, while the main loop keeps running.
    ASSERT_TRUE(panel->evaluate("libraryImport('big', 'big.bin', mediaStream(1024)), true"));
    EXPECT_EQ(resultOf(*panel, "big"), true);
    const auto files = importedFiles();
    ASSERT_EQ(files.size(), 1u) << nlohmann::json(files).dump();
    // The stored name ends in the given one after a prefix, so the test compares the ending here
    // and takes the full name for the caption from the folder.
    EXPECT_TRUE(files[0].ends_with("-big.bin"));
    EXPECT_TRUE(holdsChunks(importFolder() / files[0], 1024));
    EXPECT_EQ(panel->trayCaption(), "\u21a5 Drag " + files[0] + " into your timeline");
    EXPECT_FALSE(holdsImportFile());
}

// A Blob goes in pieces read ahead and freed as they are written, by the
// panel's shim (built-ins taken before the page could replace them) or, when
// the page watches its progress, by the library; the page's Blob stays whole.
TEST(MediaTransfer, a_256_mib_blob_arrives_byte_for_byte_through_the_library) {
    auto panel = openMediaPanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(pageReady(*panel));
    // The first import runs while the page's own slice and arrayBuffer fail, so it succeeds only
    // if neither is called. The finally step restores them and then starts the watched import, so
    // the two run one after the other, and the second starts even if the first was rejected.
    auto posted = panel->evaluate(
        "window.blob = mediaBlob(256); window.progress = [];"
        "window.pageSlice = Blob.prototype.slice; window.pageBytes = Blob.prototype.arrayBuffer;"
        "Blob.prototype.slice = () => { throw new Error('a slice of the page'); };"
        "Blob.prototype.arrayBuffer = () => Promise.reject(new Error('a read of the page'));"
        "libraryImport('shim', 'shim.bin', blob).finally(() => {"
        "  Blob.prototype.slice = pageSlice; Blob.prototype.arrayBuffer = pageBytes;"
        "  libraryImport('watched', 'watched.bin', blob, {onProgress: (done, total) =>"
        "    progress.push([done, total])});"
        "}); true");
    ASSERT_TRUE(posted) << posted.error;
    EXPECT_EQ(resultOf(*panel, "shim"), true);
    EXPECT_EQ(resultOf(*panel, "watched"), true);
    const auto files = importedFiles();
    ASSERT_EQ(files.size(), 2u) << nlohmann::json(files).dump();
    for (const auto& name : files) EXPECT_TRUE(holdsChunks(importFolder() / name, 256)) << name;
    // The last report must have both numbers at the full size, 256 << 20 = 268435456 bytes.
    auto last = panel->evaluate("progress[progress.length - 1]");
    ASSERT_TRUE(last);
    EXPECT_EQ(*last.value, nlohmann::json::array({256 << 20, 256 << 20}));
    // Reads the last MiB of the same Blob after both imports: 1048576 bytes whose first four hold
    // the index 255. Had an import used up the Blob, this read would fail or come out short.
    ASSERT_TRUE(
        panel->evaluate("blob.slice(255 << 20).arrayBuffer().then((b) => window.tail ="
                        " [b.byteLength, new DataView(b).getUint32(0, true)]), true"));
    // The read is asynchronous, so tail stays undefined until its promise resolves.
    ASSERT_TRUE(panel->waitFor("window.tail !== undefined"));
    auto tail = panel->evaluate("tail");
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail.value, nlohmann::json::array({1 << 20, 255}));
    EXPECT_FALSE(holdsImportFile());
}

TEST(MediaTransfer, every_kind_of_bytes_arrives_as_given) {
    auto panel = openMediaPanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(pageReady(*panel));
    struct Kind {
        const char* name;
        const char* data;  // three chunks of the tests' media
    };
    // Views must be sent by their bytes, not their elements or whole buffer. The int16array has
    // 1572864 elements but 3145728 bytes. The subarray starts 5 bytes into a buffer 10 bytes too
    // large, so ignoring its offset or length would put zeros in front or leave extra bytes at the
    // end. The blob joins chunk 0 from one part with chunks 1 and 2 from another.
    for (const auto& kind : std::vector<Kind>{
             {"arraybuffer", "mediaBytes(3).buffer"},
             {"uint8array", "mediaBytes(3)"},
             {"int16array", "new Int16Array(mediaBytes(3).buffer)"},
             {"dataview", "new DataView(mediaBytes(3).buffer)"},
             {"subarray",
              "(() => { const b = new Uint8Array((3 << 20) + 10); "
              "b.set(mediaBytes(3), 5); return b.subarray(5, (3 << 20) + 5); })()"},
             {"blob", "new Blob([mediaBytes(1), mediaBytes(3).subarray(1 << 20)])"},
             {"file", "new File([mediaBytes(3)], 'x.bin')"},
             {"stream", "mediaStream(3)"},
             {"response", "new Response(mediaStream(3))"},
         }) {
        SCOPED_TRACE(kind.name);
        // Removes the folder itself, not just its files, so the single file counted below is this
        // kind's own and the import has to make the folder again.
        std::filesystem::remove_all(importFolder());
        const std::string id = kind.name;
        ASSERT_TRUE(panel->evaluate("libraryImport('" + id + "', '" + id + ".bin', " + kind.data +
                                    "), true"));
        EXPECT_EQ(resultOf(*panel, id), true);
        const auto files = importedFiles();
        ASSERT_EQ(files.size(), 1u) << nlohmann::json(files).dump();
        EXPECT_TRUE(holdsChunks(importFolder() / files[0], 3));
    }
}

// Each is answered false once, leaves nothing in the folder and holds nothing.
TEST(MediaTransfer, bytes_that_are_not_what_the_page_said_fail_and_leave_nothing) {
    auto panel = openMediaPanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(pageReady(*panel));
    struct Case {
        const char* id;
        const char* body;  // posted as is
    };
    // The first two break off after three and five good chunks, when bytes are already on their
    // way. "short" sends 2097152 bytes where 2097153 were stated, and "long" sends 3145728 for the
    // same figure. The others contradict themselves in the message: a Blob larger than its stated
    // size, two sources at once, a string as data, a colon in the name.
    for (const auto& c : std::vector<Case>{
             {"not-bytes", "{name: 'a.bin', data: mediaStream(8, {fault: 'text', faultAt: 3})}"},
             {"errors", "{name: 'a.bin', data: mediaStream(8, {fault: 'error', faultAt: 5})}"},
             {"short", "{name: 'a.bin', data: mediaStream(2), size: (2 << 20) + 1}"},
             {"long", "{name: 'a.bin', data: mediaStream(3), size: (2 << 20) + 1}"},
             {"blob-said-less", "{name: 'a.bin', data: new Blob([mediaBytes(2)]), size: 5}"},
             {"both", "{name: 'a.bin', data: mediaBytes(1), base64: 'QUJD'}"},
             {"no-media", "{name: 'a.bin', data: 'QUJD'}"},
             {"bad-name", "{name: 'a:b.bin', data: mediaStream(2)}"},
         }) {
        SCOPED_TRACE(c.id);
        const std::string id = c.id;
        // Posts to the message handler directly, not through importMedia, so the body arrives
        // unaltered. The acknowledgement hook is replaced by one that logs each call, which makes
        // a second answer for the same id visible.
        ASSERT_TRUE(
            panel->evaluate("window.__quilloraImportAck = (id, ok) => acks.push([id, ok]);"
                            "post(Object.assign({type: 'import-media', ackId: '" +
                            id + "'}, " + c.body + ")), true"));
        ASSERT_TRUE(
            panel->waitFor("acks.some((a) => a[0] === '" + id + "')", ::quillora::test::kPatience));
        // A later import is answered after this one: nothing more of this one comes.
        ASSERT_TRUE(panel->evaluate("post({type: 'import-media', ackId: 'after-" + id +
                                    "', name: 'after.bin', base64: 'QUJD'}), true"));
        ASSERT_TRUE(panel->waitFor("acks.some((a) => a[0] === 'after-" + id + "')",
                                   ::quillora::test::kPatience));
        // Takes every answer with this id, not just the first, so a repeated one makes the
        // comparison below fail.
        auto acks = panel->evaluate("acks.filter((a) => a[0] === '" + id + "')");
        ASSERT_TRUE(acks);
        // json::array is needed here: a plain braced list holding one pair of a string and a value
        // would be read as an object, {id: false}, not as a list with one answer in it.
        EXPECT_EQ(*acks.value, nlohmann::json::array({{id, false}}));
        const auto entries = importedFiles();
        EXPECT_EQ(entries.size(), 1u) << nlohmann::json(entries).dump();
        for (const auto& name : entries) EXPECT_TRUE(name.ends_with("-after.bin")) << name;
        // Clears the file of the later import, so that the next case again expects exactly one
        // entry.
        std::filesystem::remove_all(importFolder());
        EXPECT_FALSE(holdsImportFile());
    }
}

// A transfer under way ends with its page: by a reload, or with its process.
TEST(MediaTransfer, a_page_that_goes_mid_transfer_leaves_nothing_and_the_panel_goes_on) {
    // Each way of ending the page gets a panel of its own, opened afresh in the loop.
    for (const std::string how : {"reload", "kill"}) {
        SCOPED_TRACE(how);
        auto panel = openMediaPanel();
        ASSERT_TRUE(panel);
        ASSERT_TRUE(pageReady(*panel));
        // The stream stops for good after 20 of its 64 MiB, since nothing here calls release().
        // The import therefore cannot finish before the page goes.
        ASSERT_TRUE(panel->evaluate(
            "libraryImport('gone', 'gone.bin', mediaStream(64, {stallAt: 20})), true"));
        // The tray shows the bytes that came while the stream waits.
        std::string caption;
        // The lambda keeps the last caption it read, so a timeout prints what the tray showed
        // instead.
        ASSERT_TRUE(runMainLoopUntil(
            [&] { return (caption = panel->trayCaption()).starts_with("Importing gone.bin"); },
            ::quillora::test::kPatience))
            << caption;
        EXPECT_EQ(caption.find('%'), std::string::npos) << "a stream's size is not known";
        EXPECT_TRUE(holdsImportFile());
        if (how == "reload")
            showPageAgain(*panel);
        else
            webkit_web_view_terminate_web_process(panel->webView());
        // The page's end reaches the panel through the main loop, so the closing of the file is
        // waited for; the folder is checked after that.
        EXPECT_TRUE(
            runMainLoopUntil([&] { return !holdsImportFile(); }, ::quillora::test::kPatience));
        EXPECT_TRUE(importedFiles().empty()) << nlohmann::json(importedFiles()).dump();

        // The page shown again imports as before: after a reload the test's,
        // after its process ended the one the panel loads again by itself.
        ASSERT_TRUE(panel->waitFor("window.ready === true", ::quillora::test::kPatience));
        ASSERT_TRUE(panel->evaluate("libraryImport('again', 'again.bin', mediaStream(2)), true"));
        EXPECT_EQ(resultOf(*panel, "again"), true);
        const auto files = importedFiles();
        ASSERT_EQ(files.size(), 1u) << nlohmann::json(files).dump();
        EXPECT_TRUE(holdsChunks(importFolder() / files[0], 2));
        EXPECT_FALSE(panel->trayCaption().starts_with("Importing"));
    }
}

TEST(MediaTransfer, an_abort_stops_the_bytes_and_leaves_nothing) {
    auto panel = openMediaPanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(pageReady(*panel));
    // The stall at chunk 10 keeps the import open until the abort, which therefore always meets a
    // transfer under way.
    ASSERT_TRUE(panel->evaluate(
        "window.stop = new AbortController(); window.seen = [];"
        "libraryImport('aborted', 'aborted.bin', mediaStream(64, {stallAt: 10}),"
        " {signal: stop.signal, onProgress: (done, total) => seen.push([done, total])}), true"));
    // Under way: the import's file is open, and the page heard of the bytes.
    ASSERT_TRUE(runMainLoopUntil([&] { return holdsImportFile(); }, ::quillora::test::kPatience));
    ASSERT_TRUE(panel->waitFor("seen.length === 10", ::quillora::test::kPatience));
    // One report came for each chunk, so the tenth stands at 10 << 20 = 10485760 bytes. The total
    // is null because a stream has no stated size.
    auto seen = panel->evaluate("seen[9]");
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen.value, nlohmann::json::array({10 << 20, nullptr}));
    ASSERT_TRUE(panel->evaluate("stop.abort(), true"));
    const auto result = resultOf(*panel, "aborted");
    // An abort rejects the library's promise, which record() stores as text, unlike a failed
    // import's false. The type is tested first because get<std::string>() throws on a boolean.
    EXPECT_TRUE(result.is_string() && result.get<std::string>().starts_with("error: AbortError"))
        << result;
    EXPECT_TRUE(runMainLoopUntil([&] { return !holdsImportFile(); }, ::quillora::test::kPatience));
    EXPECT_TRUE(importedFiles().empty()) << nlohmann::json(importedFiles()).dump();
    EXPECT_FALSE(panel->trayCaption().starts_with("Importing"));
}

TEST(MediaTransfer, a_disk_that_refuses_more_bytes_midway_fails_the_import_and_leaves_nothing) {
    auto panel = openMediaPanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(pageReady(*panel));
    // This process's file-size limit stands in for a full disk: the kernel
    // refuses the bytes past it, as it does past a disk's last block.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again without privileges. With SIGXFSZ ignored, a write past the limit fails with
    // an error instead of ending the process.
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    // 8 MiB against a stream of 32, so the refusal comes after a good part of the file has been
    // written.
    limited.rlim_cur = 8u << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    ASSERT_TRUE(panel->evaluate("libraryImport('full', 'full.bin', mediaStream(32)), true"));
    const auto result = resultOf(*panel, "full");
    // The limit holds for every file this process writes, so it is lifted before the checks and
    // their output.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(result, false);
    EXPECT_TRUE(importedFiles().empty()) << nlohmann::json(importedFiles()).dump();
    EXPECT_FALSE(holdsImportFile());
}

TEST(MediaTransfer, a_hundred_transfers_at_once_are_each_answered_once) {
    auto panel = openMediaPanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(pageReady(*panel));
    // All hundred are posted by one script, before any answer can be handled: odd numbers send
    // streams, even ones Blobs, 2 MiB each.
    ASSERT_TRUE(panel->evaluate(
        "window.__quilloraImportAck = (id, ok) => acks.push([id, ok]);"
        "for (let i = 0; i < 100; i++) post({type: 'import-media', ackId: 'c' + i, name: 'c' + i "
        "+ '.bin', data: i % 2 ? mediaStream(2) : new Blob([mediaBytes(2)])}); true"));
    // At least 100, not exactly: a duplicate answer could carry the count past 100 between two
    // looks, and the wait would then time out instead of reaching the check that names the
    // duplicate.
    ASSERT_TRUE(panel->waitFor("acks.length >= 100", ::quillora::test::kPatience));
    // One more after them: nothing late comes for any of them.
    ASSERT_TRUE(panel->evaluate(
        "post({type: 'import-media', ackId: 'last', name: 'last.bin', base64: 'QUJD'}), true"));
    ASSERT_TRUE(panel->waitFor("acks.some((a) => a[0] === 'last')", ::quillora::test::kPatience));
    auto acks = panel->evaluate("acks.filter((a) => a[0] !== 'last')");
    ASSERT_TRUE(acks);
    std::set<std::string> ids;
    for (const auto& ack : *acks.value) {
        EXPECT_EQ(ack[1], true) << ack.dump();
        // insert() reports false for an id already in the set, which is how a second answer shows.
        // The size check after the loop finds the opposite case, an id with no answer.
        EXPECT_TRUE(ids.insert(ack[0].get<std::string>()).second) << "answered twice: " << ack;
    }
    EXPECT_EQ(ids.size(), 100u);
    // Each file holds its own bytes (names are unique per second and name).
    for (const auto& name : importedFiles()) {
        // The closing import came as base64 and holds no chunks of the tests' media.
        if (name.ends_with("-last.bin")) continue;
        EXPECT_TRUE(holdsChunks(importFolder() / name, 2)) << name;
    }
}

TEST(MediaTransfer, a_blobs_progress_is_shown_by_its_share) {
    auto panel = openMediaPanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(pageReady(*panel));
    // A Blob read piece by piece through a stream that waits halfway: the page
    // states the Blob's size.
    ASSERT_TRUE(panel->evaluate(
        "post({type: 'import-media', ackId: 'share', name: 'share.bin', size: 16 << 20,"
        " data: mediaStream(16, {stallAt: 8})}), true"));
    std::string caption;
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return (caption = panel->trayCaption()).starts_with("Importing share.bin"); },
        ::quillora::test::kPatience))
        << caption;
    // The size stated in the message, 16 << 20, gives the tray something to measure the bytes
    // against; the stream without a size in the page-loss test shows no percentage.
    EXPECT_NE(caption.find('%'), std::string::npos) << caption;
    // Lets the waiting pull go on, so the remaining chunks are sent and the stream closes at the
    // 16 MiB stated.
    ASSERT_TRUE(panel->evaluate("release(), true"));
    ASSERT_TRUE(
        runMainLoopUntil([&] { return importedFiles().size() == 1; }, ::quillora::test::kPatience));
    // The caption is waited for separately, since the file being in the folder does not yet mean
    // that the tray has changed.
    EXPECT_TRUE(runMainLoopUntil(
        [&] { return panel->trayCaption().ends_with("-share.bin into your timeline"); },
        ::quillora::test::kPatience));
}

TEST(MediaTransfer, frames_cannot_reach_the_transfer_pipe) {
    auto panel = openMediaPanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(pageReady(*panel));
    // Neither a sandboxed frame nor the page's own world sees the pipe; a
    // sandboxed frame has no channel and cannot reach its parent's.
    ASSERT_TRUE(panel->evaluate(R"JS(
      window.frameSaw = null;
      addEventListener("message", (event) => (window.frameSaw = event.data));
      const frame = document.createElement("iframe");
      frame.sandbox = "allow-scripts";
      frame.srcdoc = `<script>
        let saw = [typeof window.webkit, typeof window.__quilloraTransferPipe];
        try { parent.webkit.messageHandlers.quillora.postMessage({type: "import-media",
          ackId: "framed", name: "framed.bin", data: new Uint8Array(10)}); saw.push("posted"); }
        catch (e) { saw.push(e.name); }
        parent.postMessage(saw, "*");
      </script>`;
      document.body.appendChild(frame);
      true)JS"));
    // The frame reports by postMessage to its parent, which works across origins; its sandbox
    // lacks allow-same-origin, so its other reach into the parent is refused.
    ASSERT_TRUE(panel->waitFor("window.frameSaw !== null", ::quillora::test::kPatience));
    auto saw = panel->evaluate("[frameSaw, typeof window.__quilloraTransferPipe]");
    ASSERT_TRUE(saw);
    // The inner list is the frame's report: no webkit object, no pipe, and a SecurityError where
    // "posted" would stand had the call gone through. The last entry is the page's own view of the
    // pipe.
    EXPECT_EQ(*saw.value, nlohmann::json::parse(R"([["undefined", "undefined", "SecurityError"],
                                                     "undefined"])"));
    // There is no event to wait for when nothing should happen, so the main loop runs a short
    // while to give a message that got through time to leave a file.
    runMainLoopFor(200ms);
    EXPECT_TRUE(importedFiles().empty());
}

}  // namespace
}  // namespace quillora::e2e
