#include "WorkflowExtension/upload/SignedUpload.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "WorkflowExtension/PostedText.h"
#include "WorkflowExtension/bridge/AckId.h"
#include "WorkflowExtension/policy/HttpsURL.h"
#include "quillora/platform/Base64.h"
#include "quillora/platform/HttpSession.h"
#include "quillora/platform/Platform.h"
#include "quillora/platform/TransferPipe.h"

namespace quillora {
namespace {

constexpr std::chrono::seconds kUploadProgressTimeout{180};
// From this size the text is decoded as two halves at once.
constexpr std::size_t kSplitDecodeFrom = 8u << 20;

// The decoded bytes in the text's own buffer: one piece, or two when the halves
// were decoded at once, each over its own part.
class DecodedTextBody final : public RequestBody {
  public:
    struct Piece {
        std::size_t offset = 0;
        std::size_t size = 0;
    };
    DecodedTextBody(std::string buffer, std::array<Piece, 2> pieces)
        : buffer_(std::move(buffer)), pieces_(pieces) {}
    std::uint64_t size() const override { return pieces_[0].size + pieces_[1].size; }
    std::size_t read(std::span<char> out) override {
        std::size_t written = 0;
        while (written < out.size() && piece_ < pieces_.size()) {
            const auto& piece = pieces_[piece_];
            const std::size_t n = std::min(out.size() - written, piece.size - offset_);
            std::memcpy(out.data() + written, buffer_.data() + piece.offset + offset_, n);
            written += n;
            offset_ += n;
            if (offset_ == piece.size) {
                ++piece_;
                offset_ = 0;
            }
        }
        return written;
    }
    bool rewind() override {
        piece_ = 0;
        offset_ = 0;
        return true;
    }

  private:
    const std::string buffer_;
    const std::array<Piece, 2> pieces_;
    std::size_t piece_ = 0;
    std::size_t offset_ = 0;
};

// Bytes the page's process decoded, read from their sealed memory as they are
// sent: they are never copied into this process whole.
class DecodedMemoryBody final : public RequestBody {
  public:
    explicit DecodedMemoryBody(std::shared_ptr<DecodedText> text) : text_(std::move(text)) {}
    std::uint64_t size() const override { return text_->size; }
    std::size_t read(std::span<char> out) override {
        while (offset_ < text_->size && !out.empty()) {
            const auto want = static_cast<std::size_t>(
                std::min<std::uint64_t>(out.size(), text_->size - offset_));
            const ssize_t n =
                ::pread(text_->memory.get(), out.data(), want, static_cast<off_t>(offset_));
            if (n < 0 && errno == EINTR) continue;
            // Sealed memory cannot shrink; a read that fails ends the body short,
            // which the session reports as a failed upload.
            if (n <= 0) return 0;
            offset_ += static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
        return 0;
    }
    bool rewind() override {
        offset_ = 0;
        return true;
    }

  private:
    const std::shared_ptr<DecodedText> text_;
    std::uint64_t offset_ = 0;
};

// Media the page hands over as bytes, read from their transfer pipe as they are
// sent, on the session's thread. Never more than the stated size reaches the
// request, and its last byte only once the transfer's end has come: a stream
// that runs past its size fails the request rather than ending it early with
// the right number of bytes.
class PipeBody final : public RequestBody {
  public:
    PipeBody(FileDescriptor pipe, std::uint64_t size) : pipe_(std::move(pipe), size), size_(size) {}
    std::uint64_t size() const override { return size_; }
    int waitDescriptor() const override { return pipe_.fd(); }
    std::size_t read(std::span<char> out) override {
        if (out.empty() || done_) return 0;
        if (heldBack_) {
            // Every byte came: the end must come next, and then the last byte goes.
            char none;
            const auto step = pipe_.read(std::span<char>(&none, 1));
            if (step.status == TransferPipeReader::Status::wouldBlock) return kWouldBlock;
            if (step.status != TransferPipeReader::Status::ended) return kFailed;
            out[0] = *heldBack_;
            heldBack_.reset();
            done_ = true;
            return 1;
        }
        const auto step = pipe_.read(out);
        switch (step.status) {
            case TransferPipeReader::Status::progressed:
                if (pipe_.records().received() == size_) {
                    heldBack_ = out[step.bytes - 1];
                    if (step.bytes == 1) return read(out);
                    return step.bytes - 1;
                }
                return step.bytes;
            case TransferPipeReader::Status::wouldBlock:
                return kWouldBlock;
            case TransferPipeReader::Status::ended:
                // Only an empty transfer ends before its bytes: the stated size was 0.
                return 0;
            case TransferPipeReader::Status::failed:
                return kFailed;
        }
        return kFailed;
    }
    // The bytes went by; they cannot be had again.
    bool rewind() override { return pipe_.records().received() == 0; }

  private:
    TransferPipeReader pipe_;
    const std::uint64_t size_;
    std::optional<char> heldBack_;
    bool done_ = false;
};

// Checks and decodes the whole text over its own buffer before anything is
// sent. A large text is split at a group boundary and its halves decoded at
// once: the pass is bound by memory, and two cores move more of it than one.
std::optional<std::array<DecodedTextBody::Piece, 2>> decodeOverItself(std::string& text) {
    if (text.size() < kSplitDecodeFrom) {
        if (!base64DecodeInPlace(text)) return std::nullopt;
        return std::array<DecodedTextBody::Piece, 2>{{{0, text.size()}, {text.size(), 0}}};
    }
    const std::size_t half = text.size() / 8 * 4;
    auto* bytes = reinterpret_cast<std::uint8_t*>(text.data());
    std::optional<std::size_t> second;
    std::thread secondHalf([&] {
        second = base64DecodeInto(std::string_view(text).substr(half),
                                  std::span(bytes + half, text.size() - half));
    });
    const auto first =
        base64DecodeInto(std::string_view(text).substr(0, half), std::span(bytes, half));
    secondHalf.join();
    // Padding may only close the whole text, not its first half.
    if (!first || *first != half / 4 * 3 || !second) return std::nullopt;
    return std::array<DecodedTextBody::Piece, 2>{{{0, *first}, {half, *second}}};
}

}  // namespace

SignedUpload::SignedUpload(std::shared_ptr<MainQueue> mainQueue,
                           std::shared_ptr<HttpSession> httpSession, Settings settings,
                           std::shared_ptr<PendingTextBudget> budget, Answer answer)
    : mainQueue_(std::move(mainQueue)),
      httpSession_(std::move(httpSession)),
      settings_(std::move(settings)),
      budget_(std::move(budget)),
      answer_(std::move(answer)) {}

std::shared_ptr<SignedUpload> SignedUpload::create(std::shared_ptr<MainQueue> mainQueue,
                                                   std::shared_ptr<HttpSession> httpSession,
                                                   Settings settings,
                                                   std::shared_ptr<PendingTextBudget> budget,
                                                   Answer answer) {
    auto queue = mainQueue;
    return makeMainThreadShared<SignedUpload>(std::move(queue), std::move(mainQueue),
                                              std::move(httpSession), std::move(settings),
                                              std::move(budget), std::move(answer));
}

void SignedUpload::stopAnswering() {
    answer_ = [](const ReplyTo&, bool, std::int64_t) {};
}

std::optional<std::string> SignedUpload::safeUploadURL(std::string_view text,
                                                       const Settings& settings) {
    auto url = parseHttpsURL(text);
    if (!url || url->hasUserInfo()) return std::nullopt;
    const auto& host = url->host;
    const auto& apex = settings.vendorApexHost;
    const bool belowApex = host.size() > apex.size() + 1 && host.ends_with(apex) &&
                           host[host.size() - apex.size() - 1] == '.';
    if (host != apex && !belowApex && host != settings.uploadStorageHost) return std::nullopt;
    return url->parts.string();
}

void SignedUpload::put(nlohmann::json& body, PostedText text, DocumentToken document) {
    const auto& answer = answer_;
    auto decoded = std::move(text.decoded);
    const ReplyTo to{ackIdOf(body), document};

    auto url = body.find("url");
    if (url == body.end() || !url->is_string()) return answer(to, false, 0);
    auto target = safeUploadURL(url->get_ref<const std::string&>(), settings_);
    if (!target) return answer(to, false, 0);

    auto contentType = body.find("contentType");
    if (contentType == body.end() || !contentType->is_string()) return answer(to, false, 0);

    std::shared_ptr<RequestBody> requestBody;
    std::size_t held = 0;
    if (text.streamed) {
        // A pre-signed PUT needs its length beforehand; "data" that is no media
        // or comes beside a text has no pipe.
        auto& streamed = *text.streamed;
        if (!streamed.pipe || !streamed.size) return answer(to, false, 0);
        held = kTransferWindow;
        requestBody = std::make_shared<PipeBody>(std::move(streamed.pipe), *streamed.size);
    } else if (decoded) {
        // Checked whole by the page's process before anything is sent.
        if (!decoded->outcome) return answer(to, false, 0);
        held = budgetedTextLength(*decoded);
        requestBody = std::make_shared<DecodedMemoryBody>(std::move(decoded));
    } else {
        auto content = body.find("base64");
        if (content == body.end() || !content->is_string()) return answer(to, false, 0);
        // Decoded over its own text in one pass that is also the whole check,
        // before a byte is sent: invalid text is never partly uploaded, and the
        // body is the text's own buffer, not a second one.
        std::string bytes = std::move(content->get_ref<std::string&>());
        // The text's buffer is held until the request ends.
        held = bytes.size();
        const auto pieces = decodeOverItself(bytes);
        if (!pieces) return answer(to, false, 0);
        requestBody = std::make_shared<DecodedTextBody>(std::move(bytes), *pieces);
    }
    budget_->hold(held);

    HttpRequest request;
    request.method = "PUT";
    request.url = std::move(*target);
    request.headers = {{"Content-Type", contentType->get<std::string>()}};
    request.body = std::move(requestBody);
    request.progressTimeout = kUploadProgressTimeout;
    request.responseBodyLimit = 0;  // the answer's body is not used

    httpSession_->start(std::move(request), [weak = weak_from_this(), queue = mainQueue_, to,
                                             held](HttpOutcome outcome) {
        // On the session's thread: touch nothing but the queue, and post
        // nothing once the upload went.
        if (weak.expired()) return;
        queue->post([weak, to, held, outcome = std::move(outcome)] {
            auto self = weak.lock();
            if (!self) return;
            self->budget_->release(held);
            if (!outcome) return self->answer_(to, false, 0);
            const long status = outcome->statusCode;
            self->answer_(to, status >= 200 && status <= 299, status);
        });
    });
}

}  // namespace quillora
