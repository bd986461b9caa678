// A page that misbehaves, in the real panel: floods of malformed messages and
// a very large import followed at once by more work. Every valid request gets
// exactly one answer, in order; nothing malformed gets one.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "E2EEnvironment.h"
#include "PanelHarness.h"
#include "support/Patience.h"

namespace quillora::e2e {
namespace {

using nlohmann::json;

// Records every answer of every kind, so a stray one shows.
constexpr const char* kPage =
    "<!doctype html><meta charset=utf-8><title>misbehaving page</title><script>"
    "window.acks = [];"
    "window.__quilloraImportAck = (id, ok) => acks.push(['import', id, ok]);"
    "window.__quilloraUploadAck = (id, ok, status) => acks.push(['upload', id, ok, status]);"
    "window.__quilloraAuthAck = (id, ok, text) => acks.push(['auth', id, ok, text]);"
    // postMessage's promise is no value a script can hand back to the test.
    "window.post = (body) => { window.webkit.messageHandlers.quillora.postMessage(body); };"
    "</script>";

// Defines malformed(n): the n-th malformed body. Ids of malformed messages start
// with "bad" so that an answer to one can be named.
constexpr const char* kMalformed = R"JS(
window.bigString = 'x'.repeat(1 << 20);
window.malformed = (n) => {
  const id = 'bad' + n;
  const good = () => ({type: 'import-media', ackId: id, name: 'bad.txt', base64: 'eA=='});
  switch (n % 20) {
    case 0: return n;
    case 1: return 'import-media';
    case 2: return null;
    case 3: return n % 3 === 0;
    case 4: return [good()];
    case 5: return {};
    case 6: { const b = good(); delete b.type; return b; }
    case 7: return Object.assign(good(), {type: n});
    case 8: return Object.assign(good(), {type: ['import-media']});
    case 9: return Object.assign(good(), {type: {toString: () => 'import-media'}});
    case 10: return Object.assign(good(), {type: 'IMPORT-MEDIA'});
    case 11: return Object.assign(good(), {type: 'import-media '});
    case 12: return Object.assign(good(), {type: n % 100 === 12 ? bigString : 'x' + n});
    case 13: {
      let deep = {v: 1};
      for (let i = 0; i < 200; i++) deep = {deep};
      return Object.assign(good(), {type: deep});
    }
    case 14: { const cyclic = good(); cyclic.type = cyclic; return cyclic; }
    case 15: return {type: 'open-external', ackId: id, url: n % 2 ? 'javascript:alert(1)' : 'https://evil.test/'};
    case 16: return undefined;
    case 17: return Object.assign(good(), {type: 'import-media\uD800'});
    case 18: return n % 100 === 18 ? bigString : [[[[[]]]]];
    default: return Object.assign(good(), {type: null, name: bigString.slice(0, n)});
  }
};
true;
)JS";

// Each test gets its own panel, and with it a page whose acks array starts empty. run() puts work
// into that page and acks() reads back everything answered so far, so a test can compare the whole
// history and not just the answers it hoped for.
class PageMisbehaviour : public testing::Test {
  protected:
    void SetUp() override {
        // The folder starts empty, so the tests can check exact file counts. When the assertion
        // below fails, GoogleTest skips the test body, which uses panel without checking it.
        panel = openPanelOnEmptyImportFolder(kPage);
        ASSERT_TRUE(panel);
    }

    // A failed assertion here returns only from run(), not from the test that called it.
    void run(const std::string& script) {
        auto result = panel->evaluate(script, ::quillora::test::kPatience);
        ASSERT_TRUE(result) << script.substr(0, 200) << ": " << result.error;
    }

    // On failure this gives a JSON string with the error instead of an array, so the test's own
    // comparison fails and prints the reason.
    json acks() {
        auto result = panel->evaluate("acks", ::quillora::test::kPatience);
        return result ? *result.value : json("error: " + result.error);
    }

    std::unique_ptr<Panel> panel;
};

TEST_F(PageMisbehaviour,
       a_burst_of_malformed_messages_among_imports_gets_no_answer_and_loses_no_import) {
    // The two counts depend on each other. A valid import is posted wherever n % 200 is 100, so at
    // n = 100, 300, ... 9,900, which makes 50. Each of the 20 kinds of malformed body is posted
    // 500 times.
    constexpr int kMalformedCount = 10'000;
    constexpr int kImports = 50;
    run(kMalformed);
    // The list belongs to the environment and not to this panel, so only its growth is checked.
    // malformed() also yields open-external messages, and none of them may add to it.
    const auto openedBefore = E2EEnvironment::openedURIs().size();
    // One turn of the page: every post is queued before the panel handles any.
    run("(() => {"
        "  let thrown = 0;"
        "  for (let n = 0, k = 0; n < " +
        std::to_string(kMalformedCount) +
        "; n++) {"
        "    try { post(malformed(n)); } catch (e) { thrown++; }"
        "    if (n % 200 === 100) post({type: 'import-media', ackId: 'ok' + k, name: 'ok' + k + "
        "'.txt',"
        "                               base64: btoa('import ' + k++)});"
        "  }"
        "  window.thrown = thrown;"
        "})()");
    // The page catches and counts exceptions from post(). Without this check, a body that never
    // left the page would look like one the panel had ignored.
    EXPECT_EQ(*panel->evaluate("thrown").value, 0) << "posting a malformed body threw in the page";
    ASSERT_TRUE(panel->waitFor(
        "acks.filter(a => a[1].startsWith('ok')).length >= " + std::to_string(kImports),
        ::quillora::test::kPatience));

    // The panel still answers afterwards, and by then everything before is done.
    run("post({type: 'import-media', ackId: 'final', name: 'final.txt', base64: btoa('final')})");
    ASSERT_TRUE(panel->waitFor("acks.some(a => a[1] === 'final')", ::quillora::test::kPatience));

    // Comparing the whole array catches a missing, doubled or misplaced answer, and also a stray
    // one to a "bad" id or of another kind.
    json expected = json::array();
    for (int k = 0; k < kImports; ++k)
        expected.push_back({"import", "ok" + std::to_string(k), true});
    expected.push_back({"import", "final", true});
    const json answered = acks();
    EXPECT_EQ(answered, expected) << answered.dump().substr(0, 2000);

    const auto files = importedFiles();
    EXPECT_EQ(files.size(), static_cast<std::size_t>(kImports + 1));
    for (int k = 0; k < kImports; ++k) {
        // The dash and the extension fence in the number: "-ok1.txt" does not match a name that
        // ends in "-ok11.txt".
        const std::string suffix = "-ok" + std::to_string(k) + ".txt";
        const auto file = std::find_if(files.begin(), files.end(), [&](const std::string& name) {
            return name.ends_with(suffix);
        });
        // Fatal, because the next line dereferences the iterator.
        ASSERT_NE(file, files.end()) << suffix;
        std::ifstream in(importFolder() / *file);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, "import " + std::to_string(k));
    }
    EXPECT_EQ(E2EEnvironment::openedURIs().size(), openedBefore);
}

TEST_F(PageMisbehaviour,
       a_large_import_followed_at_once_by_more_work_loses_nothing_and_keeps_the_order) {
    // 50,331,648 bytes are 16,777,216 groups of three, and each group is the four characters
    // 'QUFB', which decode to "AAA". That makes 67,108,864 characters. Keep the size a multiple of
    // three, or the division below drops the remainder and the size check fails.
    constexpr std::size_t kDecodedBytes = 48u << 20;  // 64 MiB of Base64
    run("(() => {"
        "  const big = 'QUFB'.repeat(" +
        std::to_string(kDecodedBytes / 3) +
        ");"
        "  post({type: 'import-media', ackId: 'big', name: 'big.bin', base64: big});"
        "  post({type: 'import-media', ackId: 's1', name: 's1.txt', base64: btoa('one')});"
        "  post({type: 'auth-sign-out', ackId: 'out'});"
        "  post({type: 'import-media', ackId: 's2', name: 's2.txt', base64: btoa('two')});"
        "  post({type: 'import-media', ackId: 's3', name: 's3.txt', base64: btoa('three')});"
        "})()");
    ASSERT_TRUE(panel->waitFor("acks.length >= 5", ::quillora::test::kPatience));
    // Anything late or doubled would show in this time.
    runMainLoopFor(500ms);

    const json answered = acks();
    // Only the imports are held to an order among themselves. The sign-out is counted, and its
    // place between them is left open.
    json imports = json::array();
    int signOuts = 0;
    for (const auto& ack : answered) {
        if (ack[0] == "import") imports.push_back(ack);
        if (ack == json{"auth", "out", true, ""}) ++signOuts;
    }
    EXPECT_EQ(answered.size(), 5u) << answered.dump();
    EXPECT_EQ(imports, (json{{"import", "big", true},
                             {"import", "s1", true},
                             {"import", "s2", true},
                             {"import", "s3", true}}));
    EXPECT_EQ(signOuts, 1);

    const auto files = importedFiles();
    ASSERT_EQ(files.size(), 4u);
    const auto big = std::find_if(files.begin(), files.end(), [](const std::string& name) {
        return name.ends_with("-big.bin");
    });
    ASSERT_NE(big, files.end());
    std::ifstream in(importFolder() / *big, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.size(), kDecodedBytes);
    EXPECT_TRUE(std::all_of(content.begin(), content.end(), [](char c) { return c == 'A'; }));
    // The caption names the import handled last, so it must be s3 and not the big file that was
    // posted first.
    EXPECT_TRUE(panel->trayCaption().ends_with("-s3.txt into your timeline"))
        << panel->trayCaption();
}

}  // namespace
}  // namespace quillora::e2e
