#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "WorkflowExtension/PendingTextBudget.h"
#include "WorkflowExtension/PostedText.h"
#include "WorkflowExtension/Settings.h"
#include "WorkflowExtension/bridge/ReplyTo.h"
#include "quillora/platform/HttpSession.h"
#include "quillora/platform/MainQueue.h"
#include "quillora/platform/WebView.h"

namespace quillora {

// Puts the page's bytes to a signed storage URL, one request per message, and
// answers each message once.
class SignedUpload final : public std::enable_shared_from_this<SignedUpload> {
  public:
    // Runs exactly once for each message, on the main thread: in the same
    // turn when the message is refused, once its request ended otherwise.
    using Answer = std::function<void(const ReplyTo& to, bool ok, std::int64_t status)>;

    // Use `create`: the upload's last release must happen on the main thread.
    SignedUpload(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<HttpSession> httpSession,
                 Settings settings, std::shared_ptr<PendingTextBudget> budget, Answer answer);
    static std::shared_ptr<SignedUpload> create(std::shared_ptr<MainQueue> mainQueue,
                                                std::shared_ptr<HttpSession> httpSession,
                                                Settings settings,
                                                std::shared_ptr<PendingTextBudget> budget,
                                                Answer answer);

    // None means refused.
    static std::optional<std::string> safeUploadURL(std::string_view text,
                                                    const Settings& settings);

    // An "upload-put" body: "ackId", "url", "contentType", "base64", or the
    // text's bytes in `text.decoded` when the page's process decoded them
    // already, or the pipe of media the page handed over as bytes
    // (`text.streamed`, which needs a stated size).
    // Its text counts against the budget until the request ended; once the
    // upload went, nothing of a request's end is posted or answered.
    void put(nlohmann::json& body, PostedText text, DocumentToken document);
    // The one it answers went: requests under way end unanswered.
    void stopAnswering();

  private:
    const std::shared_ptr<MainQueue> mainQueue_;
    const std::shared_ptr<HttpSession> httpSession_;
    const Settings settings_;
    const std::shared_ptr<PendingTextBudget> budget_;
    Answer answer_;
};

}  // namespace quillora
