/*
 * Drives TransfersUnderWay through starts, progress reports and ends, with an int as the value
 * kept for each transfer. A start brings an id, a total that may be unknown and the value;
 * progress answers whether a report fits what is already recorded for that id; end hands the value
 * back one time. The answers depend on earlier calls, so the order of steps within a test matters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quillora/platform/TransfersUnderWay.h"

namespace quillora {
namespace {

using Transfers = TransfersUnderWay<int>;

TEST(TransfersUnderWay,
     progress_counts_only_forward_within_a_transfer_that_started_and_has_not_ended) {
    Transfers transfers;
    ASSERT_TRUE(transfers.start(1, 100, 7));
    struct Case {
        std::uint64_t id;
        std::uint64_t done;
        std::optional<std::uint64_t> total;
        bool believed;
        const char* what;
    };
    // The rows share one transfer and run in order, so each builds on the last believed report.
    // Had the refused 101 been recorded, the final 100 would count as backwards and fail.
    for (const auto& c : std::vector<Case>{
             {1, 10, 100, true, "forward"},
             {1, 10, 100, true, "the same again"},
             {1, 9, 100, false, "backwards"},
             {1, 101, 100, false, "past the total"},
             {1, 20, 200, false, "another total"},
             {1, 20, std::nullopt, false, "no total where one was given"},
             {2, 1, 100, false, "a transfer that never started"},
             {1, 100, 100, true, "all of it"},
         }) {
        EXPECT_EQ(transfers.progress(c.id, c.done, c.total), c.believed) << c.what;
    }
    EXPECT_EQ(transfers.end(1), 7);
    EXPECT_FALSE(transfers.progress(1, 100, 100)) << "after its end";
    EXPECT_EQ(transfers.end(1), std::nullopt) << "ended twice";
    EXPECT_FALSE(transfers.start(1, 100, 8)) << "started again after its end";

    // Without a known total, progress still only runs forward.
    ASSERT_TRUE(transfers.start(5, std::nullopt, 9));
    EXPECT_TRUE(transfers.progress(5, 1u << 30, std::nullopt));
    EXPECT_FALSE(transfers.progress(5, 1, std::nullopt));
}

TEST(TransfersUnderWay, starts_are_refused_for_old_ids_and_floods) {
    Transfers transfers;
    ASSERT_TRUE(transfers.start(3, 1, 0));
    EXPECT_FALSE(transfers.start(3, 1, 0)) << "the same id twice";
    EXPECT_FALSE(transfers.start(2, 1, 0)) << "an id below one already seen";
    EXPECT_FALSE(transfers.start(0, 1, 0)) << "no id";
    // Id 3 already takes one place. A refused start leaves the test through ASSERT_TRUE, so the
    // loop can't spin on a size that stays put.
    for (std::uint64_t id = 4; transfers.size() < Transfers::kMostAtOnce; ++id)
        ASSERT_TRUE(transfers.start(id, 1, 0));
    EXPECT_FALSE(transfers.start(1000000, 1, 0)) << "one too many at once";
    // The value kept for 3 is 0, yet this passes: the check is on whether a value came back.
    ASSERT_TRUE(transfers.end(3));
    EXPECT_TRUE(transfers.start(1000001, 1, 0)) << "room again once one ended";
}

TEST(TransfersUnderWay, a_new_document_or_process_forgets_what_was_under_way_and_counts_afresh) {
    Transfers transfers;
    EXPECT_FALSE(transfers.clear()) << "nothing was under way";
    ASSERT_TRUE(transfers.start(9, 10, 1));
    EXPECT_TRUE(transfers.clear());
    EXPECT_FALSE(transfers.progress(9, 1, 10));
    EXPECT_EQ(transfers.end(9), std::nullopt);
    // A new web process counts from 1 again.
    EXPECT_TRUE(transfers.start(1, 10, 2));
}

}  // namespace
}  // namespace quillora
