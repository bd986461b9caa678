// The GLib main queue: later, on the main thread, in the order posted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "GLibMainQueue.h"
#include "PanelHarness.h"

namespace quillora::e2e {
namespace {

// Checks the main queue's promises by posting numbered jobs and running the main loop until they
// have all left their mark. Jobs must not run inside post, must run on the main thread, and must
// keep their order whether posted from one thread, from several, or from within a job. In the
// first test job 0 posts number 100 while 1 to 99 are already queued, so the expected sequence is
// 0 to 100. The last test watches the lifetime of what a job captured.
TEST(GLibMainQueue, runs_jobs_later_on_the_main_thread_in_the_order_posted) {
    gtk::GLibMainQueue queue;
    EXPECT_TRUE(queue.isMainThread());
    std::vector<int> ran;
    bool onMainThread = true;
    for (int i = 0; i < 100; ++i) {
        queue.post([&, i] {
            ran.push_back(i);
            onMainThread = onMainThread && queue.isMainThread();
            // A job posted by a job runs after everything already queued.
            if (i == 0) queue.post([&] { ran.push_back(100); });
        });
    }
    EXPECT_TRUE(ran.empty()) << "a job ran inside post";
    ASSERT_TRUE(runMainLoopUntil([&] { return ran.size() == 101; }));
    std::vector<int> expected;
    for (int i = 0; i <= 100; ++i) expected.push_back(i);
    EXPECT_EQ(ran, expected);
    EXPECT_TRUE(onMainThread);
}

TEST(GLibMainQueue, keeps_each_threads_order_and_knows_it_is_not_the_main_thread) {
    gtk::GLibMainQueue queue;
    constexpr int threads = 4;
    constexpr int jobsPerThread = 500;
    // One list per posting thread, since only the order within a thread is checked. The threads
    // merely post; the lists are filled by the jobs when the main loop runs, after the joins, so
    // they need no lock.
    std::vector<std::vector<int>> ran(threads);
    std::atomic<int> notMainThread = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            if (!queue.isMainThread()) ++notMainThread;
            for (int i = 0; i < jobsPerThread; ++i)
                queue.post([&ran, t, i] { ran[t].push_back(i); });
        });
    }
    for (auto& poster : posters) poster.join();
    EXPECT_EQ(notMainThread, threads);
    ASSERT_TRUE(runMainLoopUntil([&] {
        for (const auto& list : ran)
            if (list.size() != jobsPerThread) return false;
        return true;
    }));
    for (const auto& list : ran) {
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    }
}

TEST(GLibMainQueue, frees_the_job_once_it_has_run) {
    gtk::GLibMainQueue queue;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool ran = false;
    // The token is moved into the job, which leaves the job as its only owner. The weak pointer
    // can therefore expire only when the queue has destroyed the job, not just called it.
    queue.post([token = std::move(token), &ran] { ran = true; });
    ASSERT_TRUE(runMainLoopUntil([&] { return ran; }));
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quillora::e2e
