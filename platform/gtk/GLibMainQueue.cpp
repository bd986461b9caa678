#include "GLibMainQueue.h"

#include <glib.h>

#include <memory>

namespace quillora::gtk {

namespace {

using Job = std::function<void()>;

gboolean runJob(gpointer data) {
    auto& job = *static_cast<Job*>(data);
    // A job that throws must not unwind through GLib's dispatch.
    try {
        job();
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

void freeJob(gpointer data) { delete static_cast<Job*>(data); }

}  // namespace

GLibMainQueue::GLibMainQueue() : mainThread_(std::this_thread::get_id()) {}

void GLibMainQueue::post(std::function<void()> job) {
    auto owned = std::make_unique<Job>(std::move(job));
    // g_idle_add_full attaches to the default context from any thread; the
    // context frees the job through freeJob whether it ran or not.
    g_idle_add_full(G_PRIORITY_DEFAULT, runJob, owned.release(), freeJob);
}

void GLibMainQueue::postIdle(std::function<void()> job) {
    auto owned = std::make_unique<Job>(std::move(job));
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, runJob, owned.release(), freeJob);
}

bool GLibMainQueue::isMainThread() const {
    GMainContext* context = g_main_context_default();
    if (g_main_context_is_owner(context)) return true;
    return std::this_thread::get_id() == mainThread_;
}

}  // namespace quillora::gtk
