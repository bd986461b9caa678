/*
 * Stands in for the platform in tests, so that work runs and answers arrive when the test says so.
 * The queues hold jobs until they are drained or stepped, the view factory remembers what it last
 * made, and the HTTP session stores requests until the test completes them by index. Jobs are run
 * and dropped outside the queues' locks, so they may post again. The page string converts between
 * UTF-8 and the UTF-16 units in which slices are counted.
 */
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
    // Dropping a job can post another, so this repeats until it finds the queue empty.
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
        // A job also waits when older ones are still queued, even after `hold` is cleared; running
        // it at once would overtake them.
        if (hold || !jobs_.empty()) {
            jobs_.push_back(std::move(job));
            return;
        }
    }
    job();
}

// Runs the oldest job on the calling thread, whatever `hold` says; false means that none was
// waiting.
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

std::shared_ptr<TextPageString> TextPageString::fromUTF8(std::string_view text) {
    std::u16string units;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        // The mask keeps the lead byte's payload: five bits for one extra byte, four for two,
        // three for three. The bytes C3 A9 give 3, then 3 << 6 | 0x29, which is U+00E9. The input
        // is expected to be well-formed.
        char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 1; k <= extra && i + k < text.size(); ++k) c = (c << 6) | (text[i + k] & 0x3F);
        i += static_cast<std::size_t>(extra) + 1;
        if (c >= 0x10000) {
            // Above U+FFFF a character takes two units: U+1F600 leaves 0xF600, which splits into
            // D83D and DE00.
            units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            units += static_cast<char16_t>(c);
        }
    }
    return std::make_shared<TextPageString>(std::move(units));
}

std::optional<std::string> TextPageString::slice(std::size_t offset, std::size_t count) {
    // Counts refused slices too.
    ++slicesRead;
    // Checking the offset first keeps the subtraction from wrapping, and `offset + count` is not
    // formed until it is known to fit.
    if (offset > text_.size() || count > text_.size() - offset) return std::nullopt;
    std::string out;
    for (std::size_t i = offset; i < offset + count; ++i) {
        char32_t c = text_[i];
        // The second half must lie inside the slice as well, so a slice that ends between the two
        // yields U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < offset + count && text_[i + 1] >= 0xDC00 &&
            text_[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text_[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // a surrogate without its pair in this slice
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Jobs posted by a running job are run and counted too, so a job that keeps posting itself would
// keep this from returning.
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
    // Borrowed: the caller owns the view, so this pointer is good just as long as the caller keeps
    // it.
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
        // The body is read to its end here, so tests find it as text beside the stored request,
        // whose own body is then used up.
        std::array<char, 4096> chunk;
        while (std::size_t n = request.body->read(chunk)) body.append(chunk.data(), n);
    }
    requests.push_back({std::move(request), std::move(body), std::move(completion)});
}

void ScriptedHttpSession::complete(std::size_t index, HttpOutcome outcome) {
    // Moved out first, because the completion may start another request and so change `requests`.
    // The entry stays, which keeps later indexes valid; an unknown index throws.
    auto completion = std::move(requests.at(index).completion);
    if (answerOnCallingThread) return completion(std::move(outcome));
    // Runs the completion on another thread, and the join makes it finish before this returns,
    // which also keeps the captured references valid.
    std::thread([&completion, &outcome] { completion(std::move(outcome)); }).join();
}

void ScriptedHttpSession::respond(std::size_t index, long status, std::string body) {
    complete(index, HttpResponse{status, std::move(body), false});
}

}  // namespace quillora::test
