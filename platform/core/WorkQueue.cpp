/*
 * Runs posted jobs one after another, in posting order, on a detached thread of its own. The queue
 * object and the thread share one State, whose mutex guards both the job list and the stop flag.
 * Destroying the queue drops the waiting jobs and does not wait for a running one.
 */
#include "quillora/platform/WorkQueue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quillora {

struct ThreadWorkQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
};

namespace {

void runJobs(const std::shared_ptr<ThreadWorkQueue::State>& state) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
            // Stopping wins over waiting jobs, so none starts after the flag is seen.
            if (state->stopping) return;
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
        }
        // Runs without the lock, so a job may itself post to the queue.
        job();
    }
}

}  // namespace

ThreadWorkQueue::ThreadWorkQueue(std::string name) : state_(std::make_shared<State>()) {
    // The thread holds the state itself, so it may outlive this object.
    std::thread thread([state = state_] { runJobs(state); });
    name.resize(std::min<std::size_t>(name.size(), 15));  // the kernel's limit
    pthread_setname_np(thread.native_handle(), name.c_str());
    thread.detach();
}

ThreadWorkQueue::~ThreadWorkQueue() {
    // Filled under the lock but destroyed after it, so the jobs' captures are not torn down while
    // the mutex is held.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->jobs);
    }
    state_->wake.notify_all();
    // `dropped` goes here, on the caller's thread, not on the worker.
}

void ThreadWorkQueue::post(std::function<void()> job) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->jobs.push_back(std::move(job));
    }
    state_->wake.notify_one();
}

}  // namespace quillora
