#include "support/TestPlatform.h"

#include <array>

#include "WorkflowExtension/MediaTrayView.h"

namespace quillora::test {

void ManualMainQueue::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
}

std::size_t ManualMainQueue::pending() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

void ManualMainQueue::discardPending() {
    for (;;) {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            if (jobs_.empty()) return;
            dropped.swap(jobs_);
        }
        // Destroyed outside the lock: a job's captures may post again.
    }
}

void ManualWorkQueue::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (hold || !jobs_.empty()) {
            jobs_.push_back(std::move(job));
            return;
        }
    }
    job();
}

bool ManualWorkQueue::runNext() {
    std::function<void()> job;
    {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return false;
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    job();
    return true;
}

std::size_t ManualWorkQueue::pending() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

std::size_t ManualMainQueue::drain() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(mutex_);
            if (jobs_.empty()) return ran;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        ++ran;
    }
}

std::unique_ptr<RootView> FakeViewFactory::makeRootView(int width, int height) {
    auto view = std::make_unique<FakeRootView>(width, height);
    lastRoot = view.get();
    return view;
}

std::unique_ptr<WebView> FakeViewFactory::makeWebView(const WebViewConfiguration& configuration) {
    auto view = std::make_unique<RecordingWebView>(configuration);
    lastWebView = view.get();
    return view;
}

std::unique_ptr<MediaTrayWidget> FakeViewFactory::makeMediaTrayWidget() {
    auto widget = std::make_unique<FakeTrayWidget>();
    lastTray = widget.get();
    return widget;
}

void ScriptedHttpSession::start(HttpRequest request, std::function<void(HttpOutcome)> completion) {
    std::string body;
    if (request.body) {
        std::array<char, 4096> chunk;
        while (std::size_t n = request.body->read(chunk)) body.append(chunk.data(), n);
    }
    requests.push_back({std::move(request), std::move(body), std::move(completion)});
}

void ScriptedHttpSession::complete(std::size_t index, HttpOutcome outcome) {
    auto completion = std::move(requests.at(index).completion);
    if (answerOnCallingThread) return completion(std::move(outcome));
    std::thread([&completion, &outcome] { completion(std::move(outcome)); }).join();
}

void ScriptedHttpSession::respond(std::size_t index, long status, std::string body) {
    complete(index, HttpOutcome{std::nullopt, HttpResponse{status, std::move(body), false}});
}

}  // namespace quillora::test
