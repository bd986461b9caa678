#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include "WorkflowExtension/WorkflowExtensionViewController.h"
#include "WorkflowExtension/bridge/AckId.h"
#include "WorkflowExtension/bridge/HttpsURL.h"
#include "quillora/platform/Base64.h"
#include "quillora/platform/HttpSession.h"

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

std::optional<std::string> WorkflowExtensionViewController::safeUploadURL(
    std::string_view text, const Settings& settings) {
    auto url = parseHttpsURL(text);
    if (!url || url->hasUserInfo()) return std::nullopt;
    const auto& host = url->host;
    const auto& apex = settings.vendorApexHost;
    const bool belowApex = host.size() > apex.size() + 1 && host.ends_with(apex) &&
                           host[host.size() - apex.size() - 1] == '.';
    if (host != apex && !belowApex && host != settings.uploadStorageHost) return std::nullopt;
    return url->parts.string();
}

void WorkflowExtensionViewController::performUploadPut(Body& body, DocumentToken document) {
    const ReplyTo to{ackIdOf(body), document};

    auto url = body.find("url");
    if (url == body.end() || !url->is_string()) return ackUpload(to, false, 0);
    auto target = safeUploadURL(url->get_ref<const std::string&>(), settings_);
    if (!target) return ackUpload(to, false, 0);

    auto contentType = body.find("contentType");
    if (contentType == body.end() || !contentType->is_string()) return ackUpload(to, false, 0);

    auto content = body.find("base64");
    if (content == body.end() || !content->is_string()) return ackUpload(to, false, 0);
    // Decoded over its own text in one pass that is also the whole check, before a
    // byte is sent: invalid text is never partly uploaded, and the body is the
    // text's own buffer, not a second one.
    std::string bytes = std::move(content->get_ref<std::string&>());
    // The text's buffer is held until the request ends.
    const std::size_t held = bytes.size();
    const auto pieces = decodeOverItself(bytes);
    if (!pieces) return ackUpload(to, false, 0);
    heldText_ += held;

    HttpRequest request;
    request.method = "PUT";
    request.url = std::move(*target);
    request.headers = {{"Content-Type", contentType->get<std::string>()}};
    request.body = std::make_shared<DecodedTextBody>(std::move(bytes), *pieces);
    request.progressTimeout = kUploadProgressTimeout;
    request.responseBodyLimit = 0;  // the answer's body is not used

    services_.httpSession->start(
        std::move(request), [weak = weak_from_this(), to, held](HttpOutcome outcome) {
            auto self = weak.lock();
            if (!self) return;
            self->services_.mainQueue->post([self, held] { self->heldText_ -= held; });
            if (outcome.transportError || !outcome.response) return self->ackUpload(to, false, 0);
            const long status = outcome.response->statusCode;
            self->ackUpload(to, status >= 200 && status <= 299, status);
        });
}

std::string WorkflowExtensionViewController::uploadAckScript(std::string_view ackId, bool ok,
                                                             std::int64_t status) {
    std::string script = "window.__quilloraUploadAck && window.__quilloraUploadAck('";
    script += filterAckId(ackId);
    script += "', ";
    script += ok ? "true" : "false";
    script += ", ";
    script += std::to_string(status);
    script += ")";
    return script;
}

void WorkflowExtensionViewController::ackUpload(const ReplyTo& to, bool ok, std::int64_t status) {
    auto script = uploadAckScript(to.ackId, ok, status);
    services_.mainQueue->post(
        [self = shared_from_this(), script = std::move(script), document = to.document] {
            if (self->webView_) self->webView_->evaluateJavaScriptInDocument(script, document);
        });
}

}  // namespace quillora
