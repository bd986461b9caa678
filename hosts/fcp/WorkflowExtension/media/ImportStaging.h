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
#include "quillora/platform/MainQueue.h"
#include "quillora/platform/WebView.h"
#include "quillora/platform/WorkQueue.h"

namespace quillora {

// Writes the page's media into the import folder. Imports are staged one at a
// time, in the order they came. A text still in the page is read in slices
// between turns of the main loop and decoded and written on the import queue
// meanwhile. Main thread only.
class ImportStaging {
  public:
    // Where the file went, or none when the import failed: invalid text is
    // refused, valid text that could not be written beeps first. Runs on the
    // main thread, once for each import, in the order they came.
    using Answer =
        std::function<void(const ReplyTo& to, const std::optional<std::filesystem::path>& staged)>;

    // Code units of a page's string read in one turn of the main loop.
    static constexpr std::size_t sliceLength = 1u << 20;
    static constexpr std::string_view folderName = "Quillora";

    // While media handed over as bytes arrive: the import's name, the bytes
    // written so far and the size the page stated (none when not known). On
    // the main thread, at most every 50 ms.
    using Progress = std::function<void(const std::string& name, std::uint64_t done,
                                        std::optional<std::uint64_t> total)>;

    ImportStaging(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<WorkQueue> importQueue,
                  std::shared_ptr<Desktop> desktop, std::shared_ptr<Clock> clock,
                  std::shared_ptr<PendingTextBudget> budget, Answer answer, Progress progress = {});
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

  private:
    class LargeImport;
    class DecodedImport;
    class StreamedImport;
    struct PendingImport;

    void runImports();
    // Whether the import ended now; false while a large one is under way.
    bool stageNow(PendingImport& pending);
    // `written`: the name the file got in the import folder.
    void finishLargeImport(bool valid, const std::optional<std::string>& written);
    void answerImport(const PendingImport& pending, bool valid,
                      const std::optional<std::string>& written);
    // The folder that holds the import folder.
    std::filesystem::path importBase() const;

    const std::shared_ptr<MainQueue> mainQueue_;
    const std::shared_ptr<WorkQueue> importQueue_;
    const std::shared_ptr<Desktop> desktop_;
    const std::shared_ptr<Clock> clock_;
    const std::shared_ptr<PendingTextBudget> budget_;
    const Answer answer_;
    const Progress progress_;
    std::string originURL_;
    std::deque<std::unique_ptr<PendingImport>> imports_;
    bool importRunning_ = false;
};

}  // namespace quillora
