#pragma once

// The import staging on its own: a desktop whose download folder is a
// temporary folder, an import queue that runs only when the test lets it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "WorkflowExtension/media/ImportStaging.h"
#include "quillora/platform/SealedMemory.h"
#include "support/TemporaryDirectory.h"
#include "support/TestPlatform.h"

namespace quillora::test {

struct Answered {
    std::string ackId;
    std::optional<std::filesystem::path> staged;
    // Beeps counted when the answer came, which tells a beep before an answer from one after it.
    int beepsBefore;
    bool operator==(const Answered&) const = default;
};
inline void PrintTo(const Answered& answered, std::ostream* out) {
    *out << answered.ackId << ": " << (answered.staged ? answered.staged->string() : "failed")
         << " after " << answered.beepsBefore << " beeps";
}

// Bytes as the page's process hands them over once decoded.
inline std::shared_ptr<DecodedText> decoded(const std::string& bytes) {
    auto writer = SealedMemoryWriter::create("test");
    EXPECT_TRUE(writer) << writer.error().message;
    EXPECT_TRUE(
        writer->append({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    auto memory = writer->seal();
    EXPECT_TRUE(memory) << memory.error().message;
    auto text = std::make_shared<DecodedText>();
    text->outcome = {};
    text->memory = std::move(*memory);
    text->size = bytes.size();
    return text;
}

// Text the page's process refused (`invalidInput`) or whose bytes were lost.
inline std::shared_ptr<DecodedText> undecoded(ErrorCode code) {
    auto text = std::make_shared<DecodedText>();
    text->outcome = Error{code, "not decoded in the test"};
    return text;
}

class ImportStagingAlone : public ::testing::Test {
  protected:
    static constexpr DocumentToken kDocument = 9;

    ImportStagingAlone() {
        platform.desktop->downloads = temp.path() / "Downloads";
        platform.clock->now = 1'700'000'042.7;
        staging = ImportStaging::create(
            platform.queue, platform.imports, platform.desktop, platform.clock, budget,
            [this](const ReplyTo& to, const Result<std::filesystem::path>& staged) {
                EXPECT_EQ(to.document, kDocument);
                answers.push_back({to.ackId, staged ? std::optional(*staged) : std::nullopt,
                                   platform.desktop->beeps});
            });
    }

    void stage(nlohmann::json body) { staging->stage(std::move(body), {}, kDocument); }
    void stageFromPage(nlohmann::json body, std::string_view text) {
        staging->stage(std::move(body), {TextPageString::fromUTF8(text), nullptr}, kDocument);
    }
    void stageDecoded(nlohmann::json body, std::shared_ptr<DecodedText> text) {
        staging->stage(std::move(body), {nullptr, std::move(text)}, kDocument);
    }
    // Lets the import queue and the main thread run until neither has work.
    void settle() {
        // Either side can queue work for the other, so one pass is not enough. The loop ends when
        // the import queue is empty and the drain after it found nothing to run.
        do {
            while (platform.imports->runNext()) {
            }
        } while (platform.queue->drain() > 0);
    }
    std::filesystem::path folder() const { return temp.path() / "Downloads" / "Quillora"; }

    TemporaryDirectory temp;
    TestPlatform platform;
    std::shared_ptr<PendingTextBudget> budget = std::make_shared<PendingTextBudget>(1 << 20);
    std::vector<Answered> answers;
    std::shared_ptr<ImportStaging> staging;
};

}  // namespace quillora::test
