#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "WorkflowExtension/PendingTextBudget.h"
#include "WorkflowExtension/PostedText.h"
#include "WorkflowExtension/bridge/ReplyTo.h"
#include "quillora/platform/Clock.h"
#include "quillora/platform/Desktop.h"
#include "quillora/platform/Error.h"
#include "quillora/platform/MainQueue.h"
#include "quillora/platform/Sizes.h"
#include "quillora/platform/WebView.h"
#include "quillora/platform/WorkQueue.h"

namespace quillora {

// Writes the page's media into the import folder. Imports are staged one at a
// time, in the order they came. A text still in the page is read in slices
// between turns of the main loop and decoded and written on the import queue
// meanwhile. It reports each import's progress for the tray and answers each
// import once. Main thread only.
class ImportStaging final {
  public:
    // Where the file went, or why the import failed: a name or media that is
    // refused (`invalidInput`), or a file that could not be written, which
    // beeps first. Runs on the main thread, once for each import, in the
    // order they came.
    using Answer =
        std::function<void(const ReplyTo& to, const Result<std::filesystem::path>& staged)>;

    // Code units of a page's string read in one turn of the main loop.
    static constexpr std::size_t sliceLength = kMebibyte;
    static constexpr std::string_view folderName = "Quillora";

    // An import under way: its name, the bytes decoded or written so far and
    // the size in all (none when the page did not say).
    struct Progress {
        std::string name;
        std::uint64_t done = 0;
        std::optional<std::uint64_t> total;
    };
    // What the tray shows of imports under way, on the main thread: progress
    // once an import has taken `progressDelay` (at most every 50 ms), none
    // when nothing is under way any more (before an import's answer, and
    // when the page's process ended in the middle of one).
    using ProgressReport = std::function<void(const std::optional<Progress>& progress)>;
    // Seconds an import may take before its progress is reported.
    static constexpr double progressDelay = 0.25;

    // Use `create`: the staging's last release must happen on the main thread.
    ImportStaging(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<WorkQueue> importQueue,
                  std::shared_ptr<Desktop> desktop, std::shared_ptr<Clock> clock,
                  std::shared_ptr<PendingTextBudget> budget, Answer answer,
                  ProgressReport progress = {});
    static std::shared_ptr<ImportStaging> create(std::shared_ptr<MainQueue> mainQueue,
                                                 std::shared_ptr<WorkQueue> importQueue,
                                                 std::shared_ptr<Desktop> desktop,
                                                 std::shared_ptr<Clock> clock,
                                                 std::shared_ptr<PendingTextBudget> budget,
                                                 Answer answer, ProgressReport progress = {});
    ~ImportStaging();
    ImportStaging(const ImportStaging&) = delete;
    ImportStaging& operator=(const ImportStaging&) = delete;

    // The last path component when it is a plain name; none means refused.
    static std::optional<std::string> safeMediaName(std::string_view proposed);

    // An "import-media" body: "ackId", "name", "base64"; `text` holds the
    // Base64 text instead when it is still in the page, or its bytes when the
    // page's process decoded them already, or the pipe its bytes come through
    // when the page handed them over as bytes ("data").
    void stage(nlohmann::json body, PostedText text, DocumentToken document);
    // An import that is not taken (the text budget is spent): beeps and fails.
    void refuse(const ReplyTo& to);
    // Removes what a panel that was killed left in the import folder.
    void removeStaleImportFiles();
    // The page's origin, recorded on each imported file as where it came from.
    void setOriginURL(std::string url) { originURL_ = std::move(url); }
    // The page's process decodes the large text of an import (`envelope`
    // holds the rest of the message): bytes decoded so far and in all.
    void largeTextProgress(MessageBody& envelope, std::uint64_t decoded, std::uint64_t total);
    // The page's process ended: texts it was decoding will never come.
    void largeTextsAbandoned();
    // The one it answers went: nothing more is answered or reported.
    void stopAnswering();

  private:
    class LargeImport;
    class DecodedImport;
    class StreamedImport;
    struct PendingImport;

    void runImports();
    // Whether the import ended now; false while a large one is under way.
    bool stageNow(PendingImport& pending);
    // `written`: the name the file got in the import folder.
    void finishLargeImport(const Result<std::string>& written);
    void answerImport(const PendingImport& pending, const Result<std::string>& written);
    void answer(const ReplyTo& to, const Result<std::filesystem::path>& staged);
    void reportProgress(const std::string& name, std::uint64_t done,
                        std::optional<std::uint64_t> total);
    // Nothing is under way any more: the tray's progress goes.
    void endProgress();
    // The folder that holds the import folder.
    std::filesystem::path importBase() const;

    const std::shared_ptr<MainQueue> mainQueue_;
    const std::shared_ptr<WorkQueue> importQueue_;
    const std::shared_ptr<Desktop> desktop_;
    const std::shared_ptr<Clock> clock_;
    const std::shared_ptr<PendingTextBudget> budget_;
    Answer answer_;
    ProgressReport progress_;
    std::string originURL_;
    // When the import under way began to report progress, while there is one.
    std::optional<double> progressSince_;
    std::deque<std::unique_ptr<PendingImport>> imports_;
    bool importRunning_ = false;
};

}  // namespace quillora
