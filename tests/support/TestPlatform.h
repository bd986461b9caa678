#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillora/platform/Platform.h"

namespace quillora::test {

// Jobs wait until the test drains them, so tests decide what runs when.
class ManualMainQueue final : public MainQueue {
  public:
    void post(std::function<void()> job) override;
    bool isMainThread() const override { return std::this_thread::get_id() == mainThread_; }
    // Runs queued jobs (and the jobs they queue) until none is left; returns how many ran.
    std::size_t drain();
    std::size_t pending() const;
    // Drops what never ran, as a process that quits does. Queued jobs may hold
    // the controller, which holds this queue: without this the pair never goes.
    void discardPending();

  private:
    std::thread::id mainThread_ = std::this_thread::get_id();
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
};

// Runs each job at once on the posting thread, or, while `hold` is set, keeps
// jobs until the test runs them: a keyring that has not answered yet.
class ManualWorkQueue final : public WorkQueue {
  public:
    void post(std::function<void()> job) override;
    // Runs the oldest kept job; false when none is kept.
    bool runNext();
    std::size_t pending() const;
    bool hold = false;

  private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
};

// A page's large string, held as UTF-16 code units; counts the slices read.
class TextPageString final : public PageString {
  public:
    explicit TextPageString(std::u16string text) : text_(std::move(text)) {}
    // ASCII or UTF-8 text.
    static std::shared_ptr<TextPageString> fromUTF8(std::string_view text);
    std::size_t length() const override { return text_.size(); }
    std::optional<std::string> slice(std::size_t offset, std::size_t count) override;
    int slicesRead = 0;

  private:
    std::u16string text_;
};

class RecordingWebView final : public WebView {
  public:
    explicit RecordingWebView(WebViewConfiguration config) : configuration(std::move(config)) {}
    void evaluateJavaScript(const std::string& script) override { scripts.push_back(script); }
    // As the real view: evaluated only while `shownDocument` is the one that asked.
    void evaluateJavaScriptInDocument(const std::string& script, DocumentToken document) override {
        (document == shownDocument ? scripts : droppedScripts).push_back(script);
    }
    void loadHTMLString(const std::string& html,
                        const std::optional<std::string>& baseURL) override {
        loads.push_back({html, baseURL});
    }
    void setUIDelegate(std::weak_ptr<UIDelegate> delegate) override {
        uiDelegate = std::move(delegate);
    }
    void setInspectable(bool value) override { inspectable = value; }
    void setWebContentProcessTerminationHandler(std::function<void()> handler) override {
        terminationHandler = std::move(handler);
    }
    // As the real view when the page's process dies: the document is gone.
    void terminateWebContentProcess() {
        ++shownDocument;
        if (terminationHandler) terminationHandler();
    }

    struct Load {
        std::string html;
        std::optional<std::string> baseURL;
    };
    WebViewConfiguration configuration;
    std::vector<std::string> scripts;
    std::vector<std::string> droppedScripts;
    DocumentToken shownDocument = 0;
    std::vector<Load> loads;
    std::weak_ptr<UIDelegate> uiDelegate;
    bool inspectable = false;
    std::function<void()> terminationHandler;
};

class FakeTrayWidget final : public MediaTrayWidget {
  public:
    void setCaption(const std::string& value) override { caption = value; }
    void setStagedFile(const std::filesystem::path& file) override { stagedFile = file; }
    void setStagedFileTexts(const StagedFileTexts& value) override { texts = value; }
    void setHidden(bool value) override { hidden = value; }
    bool isHidden() const override { return hidden; }
    void setImportProgress(const std::optional<std::string>& value, double fraction) override {
        progressCaption = value;
        progress = fraction;
        if (value) progressShown.push_back({*value, fraction});
    }
    std::string caption;
    std::optional<std::string> progressCaption;
    double progress = 0;
    std::vector<std::pair<std::string, double>> progressShown;
    std::optional<std::filesystem::path> stagedFile;
    StagedFileTexts texts;
    bool hidden = false;
};

class FakeRootView final : public RootView {
  public:
    FakeRootView(int w, int h) : w_(w), h_(h) {}
    int width() const override { return w_; }
    int height() const override { return h_; }
    void addPanelSubviews(WebView& web, MediaTrayWidget& tray, int height) override {
        webView = &web;
        trayWidget = &tray;
        trayHeight = height;
    }
    void showNotice(const std::string& text) override { notices.push_back(text); }
    void showPageProblem(const std::string& text, const std::string& buttonTitle,
                         std::function<void()> onButton) override {
        pageProblem = {text, buttonTitle, std::move(onButton)};
    }
    void hidePageProblem() override { pageProblem.reset(); }
    struct PageProblem {
        std::string text;
        std::string buttonTitle;
        std::function<void()> onButton;
    };
    WebView* webView = nullptr;
    std::vector<std::string> notices;
    std::optional<PageProblem> pageProblem;
    MediaTrayWidget* trayWidget = nullptr;
    int trayHeight = 0;

  private:
    int w_, h_;
};

class FakeViewFactory final : public ViewFactory {
  public:
    std::unique_ptr<RootView> makeRootView(int width, int height) override;
    std::unique_ptr<WebView> makeWebView(const WebViewConfiguration& configuration) override;
    std::unique_ptr<MediaTrayWidget> makeMediaTrayWidget() override;
    RecordingWebView* lastWebView = nullptr;
    FakeTrayWidget* lastTray = nullptr;
    FakeRootView* lastRoot = nullptr;
};

class MemorySecretStore final : public SecretStore {
  public:
    Result<void> deleteItem() override {
        ++deletes;
        calls.push_back("delete");
        if (unreachable) return unreachableError();
        item.reset();
        return {};
    }
    Result<void> addItem(std::string_view bytes) override {
        ++adds;
        calls.push_back("add");
        if (unreachable) return unreachableError();
        if (refuseAdd) return Error{ErrorCode::failed, "refused by the test"};
        item = std::string(bytes);
        return {};
    }
    Result<SecretText> copyItem() override {
        calls.push_back("copy");
        if (unreachable) return unreachableError();
        if (!item) return Error{ErrorCode::notFound, "nothing stored"};
        return SecretText(*item);
    }
    // A keyring that must be unlocked or created first, and whether the user agrees.
    Result<void> prepareToAdd() override {
        calls.push_back("prepare");
        if (unreachable) return unreachableError();
        if (refusePrepare) return Error{ErrorCode::refused, "declined in the test"};
        return {};
    }
    std::optional<std::string> item;
    bool refuseAdd = false;
    bool refusePrepare = false;
    // No keyring service at all: every call fails.
    bool unreachable = false;
    int adds = 0;
    int deletes = 0;
    std::vector<std::string> calls;

  private:
    static Error unreachableError() { return {ErrorCode::unreachable, "no keyring in the test"}; }
};

// Records each request; the test answers it when and on whichever thread it likes.
class ScriptedHttpSession final : public HttpSession {
  public:
    struct Pending {
        HttpRequest request;
        std::string body;  // the request body, read out in full
        std::function<void(HttpOutcome)> completion;
    };
    void start(HttpRequest request, std::function<void(HttpOutcome)> completion) override;
    // Answers request `index` on a separate thread, as a real session would.
    void complete(std::size_t index, HttpOutcome outcome);
    void respond(std::size_t index, long status, std::string body);
    std::vector<Pending> requests;
    // Fuzzers answer on the calling thread: a thread per answer would dominate their time.
    bool answerOnCallingThread = false;
};

class FakeDesktop final : public Desktop {
  public:
    void openURL(const std::string& url) override { openedURLs.push_back(url); }
    void beep() override { ++beeps; }
    std::optional<std::filesystem::path> downloadDirectory() const override { return downloads; }
    std::optional<std::filesystem::path> homeDirectory() const override { return home; }
    std::filesystem::path temporaryDirectory() const override { return temporary; }
    void chooseFiles(const FileChooserOptions& options, WebView&,
                     FileChooserCompletion completion) override {
        chooserRequests.push_back(options);
        chooserCompletions.push_back(std::move(completion));
    }
    std::vector<std::string> openedURLs;
    int beeps = 0;
    std::optional<std::filesystem::path> downloads;
    std::optional<std::filesystem::path> home;
    std::filesystem::path temporary = "/tmp";
    std::vector<FileChooserOptions> chooserRequests;
    std::vector<FileChooserCompletion> chooserCompletions;
};

class FakeClock final : public Clock {
  public:
    double secondsSince1970() const override { return now; }
    double now = 1'700'000'000.25;
};

// All doubles together, wired as PlatformServices.
struct TestPlatform {
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<FakeViewFactory> views = std::make_shared<FakeViewFactory>();
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::shared_ptr<ScriptedHttpSession> http = std::make_shared<ScriptedHttpSession>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualWorkQueue> keychain = std::make_shared<ManualWorkQueue>();
    std::shared_ptr<ManualWorkQueue> imports = std::make_shared<ManualWorkQueue>();

    TestPlatform() = default;
    TestPlatform(const TestPlatform&) = delete;
    TestPlatform& operator=(const TestPlatform&) = delete;
    ~TestPlatform() { queue->discardPending(); }

    PlatformServices services() const {
        return {queue, views, store, http, desktop, clock, keychain, imports};
    }
};

}  // namespace quillora::test
