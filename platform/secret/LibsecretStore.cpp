#include "secret/LibsecretStore.h"

#include <libsecret/secret.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "gtk/GLibPtr.h"

namespace quillora {
namespace {

using gtk::GObjectPtr;
using MainContextPtr = gtk::Handle<GMainContext, g_main_context_unref>;

// Our own schema name: libsecret stores it as "xdg:schema" and matches on it,
// so items of other programs with the same two attributes are never touched.
const SecretSchema* sessionSchema() {
    static const SecretSchema schema = {
        "com.quillora.editor-plugins.Session",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

GHashTable* sessionAttributes() {
    static const std::string service(kSessionService);
    static const std::string account(kSessionAccount);
    return secret_attributes_build(sessionSchema(), "service", service.c_str(), "account",
                                   account.c_str(), nullptr);
}

// Fixed, and never derived from the secret: the label is shown in keyring tools.
constexpr const char* kItemLabel = "Quillora session";

void wipe(std::string& text) {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

enum class Operation { deleteItem, addItem, copyItem };

// One call, shared by the caller (who may give up on it) and the worker (who
// may still be running it). Everything the worker touches lives here.
struct Job {
    Job(Operation op, std::string_view input, std::string alias)
        : operation(op),
          bytes(input),
          collection(std::move(alias)),
          cancellable(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() { wipe(bytes); }

    void finish(bool ok, const char* output = nullptr, std::size_t length = 0) {
        {
            std::lock_guard lock(mutex);
            if (finished) return;
            if (output) bytes.assign(output, length);
            succeeded = ok;
            finished = true;
        }
        changed.notify_all();
    }

    const Operation operation;
    // addItem: the bytes to store. copyItem: the bytes read, once finished.
    std::string bytes;
    const std::string collection;
    const GObjectPtr<GCancellable> cancellable;

    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    bool succeeded = false;
};

GObjectPtr<SecretService> connectService(GCancellable* cancellable) {
    return GObjectPtr<SecretService>::adopt(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, nullptr));
}

void performDelete(Job& job) {
    auto service = connectService(job.cancellable.get());
    if (!service) return job.finish(false);
    g_autoptr(GHashTable) attributes = sessionAttributes();
    // Clears every unlocked match in every collection, so no stale copy
    // survives a change of the default collection.
    const bool ok = secret_service_clear_sync(service.get(), sessionSchema(), attributes,
                                              job.cancellable.get(), nullptr);
    job.finish(ok);
}

void performAdd(Job& job) {
    auto service = connectService(job.cancellable.get());
    if (!service) return job.finish(false);
    // By alias rather than through secret_service_store: that one creates a
    // missing default collection, which means a password prompt.
    g_autoptr(SecretCollection) collection = secret_collection_for_alias_sync(
        service.get(), job.collection.c_str(), SECRET_COLLECTION_NONE, job.cancellable.get(), nullptr);
    if (!collection) return job.finish(false);
    g_autoptr(SecretValue) value = secret_value_new(job.bytes.empty() ? "" : job.bytes.data(),
                                                    static_cast<gssize>(job.bytes.size()), "text/plain");
    g_autoptr(GHashTable) attributes = sessionAttributes();
    // Replace: should a delete before us have failed, there is still one item.
    g_autoptr(SecretItem) item =
        secret_item_create_sync(collection, sessionSchema(), attributes, kItemLabel, value,
                                SECRET_ITEM_CREATE_REPLACE, job.cancellable.get(), nullptr);
    job.finish(item != nullptr);
}

void performCopy(Job& job) {
    auto service = connectService(job.cancellable.get());
    if (!service) return job.finish(false);
    g_autoptr(GHashTable) attributes = sessionAttributes();
    // No SECRET_SEARCH_UNLOCK: unlocking would prompt. A locked item comes
    // back without its secret and reads as missing.
    g_autolist(SecretItem) items =
        secret_service_search_sync(service.get(), sessionSchema(), attributes,
                                   SECRET_SEARCH_LOAD_SECRETS, job.cancellable.get(), nullptr);
    for (GList* entry = items; entry; entry = entry->next) {
        g_autoptr(SecretValue) value = secret_item_get_secret(SECRET_ITEM(entry->data));
        if (!value) continue;
        gsize length = 0;
        const gchar* data = secret_value_get(value, &length);
        return job.finish(true, data ? data : "", data ? length : 0);
    }
    job.finish(false);
}

}  // namespace

// Owns the thread that makes every libsecret call, and its GMainContext:
// libsecret's sync calls and the shared SecretService proxy attach their
// sources to the thread-default context, which this thread keeps dispatching.
// The thread holds the worker too, so a thread that is stuck in a call can
// outlive the store safely.
class LibsecretStore::Worker {
public:
    Worker() : context_(g_main_context_new()) {}

    static void main(std::shared_ptr<Worker> self) {
        GMainContext* context = self->context_.get();
        g_main_context_push_thread_default(context);
        while (!self->stopping_.load()) g_main_context_iteration(context, TRUE);
        // GDBus frees signal subscriptions of the proxies we dropped from idle
        // callbacks on this context: run them rather than leak. Jobs still
        // queued were given up by their callers and are skipped.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        {
            std::lock_guard lock(self->mutex_);
            self->exited_ = true;
        }
        self->exitedChanged_.notify_all();
    }

    // Runs the job on the worker and waits for it until the deadline; a job
    // still pending then is cancelled and reported as failed.
    bool call(const std::shared_ptr<Job>& job, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        submit(job);
        std::unique_lock lock(job->mutex);
        if (job->changed.wait_until(lock, deadline, [&] { return job->finished; })) {
            return job->succeeded;
        }
        lock.unlock();
        g_cancellable_cancel(job->cancellable.get());
        return false;
    }

    // Asks the thread to stop and waits for it up to `timeout`; true when it
    // has left its loop and can be joined.
    bool stop(std::chrono::milliseconds timeout) {
        stopping_.store(true);
        g_main_context_wakeup(context_.get());
        std::unique_lock lock(mutex_);
        return exitedChanged_.wait_for(lock, timeout, [&] { return exited_; });
    }

    std::thread thread;

private:
    using JobBox = std::shared_ptr<Job>;

    void submit(const std::shared_ptr<Job>& job) {
        g_autoptr(GSource) source = g_idle_source_new();
        g_source_set_callback(source, &Worker::dispatch, new JobBox(job), &Worker::release);
        g_source_attach(source, context_.get());
    }

    static gboolean dispatch(gpointer data) {
        Job& job = **static_cast<JobBox*>(data);
        // The caller gave up before the job started: skip it, so a stuck call
        // does not leave a queue of stale calls behind it.
        if (!g_cancellable_is_cancelled(job.cancellable.get())) {
            switch (job.operation) {
                case Operation::deleteItem: performDelete(job); break;
                case Operation::addItem: performAdd(job); break;
                case Operation::copyItem: performCopy(job); break;
            }
        }
        job.finish(false);
        return G_SOURCE_REMOVE;
    }

    // Also runs for a job that never ran, when the context goes away.
    static void release(gpointer data) {
        auto* box = static_cast<JobBox*>(data);
        (*box)->finish(false);
        delete box;
    }

    MainContextPtr context_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable exitedChanged_;
    bool exited_ = false;
};

LibsecretStore::LibsecretStore() : LibsecretStore(Options{}) {}

LibsecretStore::LibsecretStore(Options options) : options_(std::move(options)) {
    auto worker = std::make_shared<Worker>();
    try {
        worker->thread = std::thread(&Worker::main, worker);
    } catch (const std::system_error&) {
        return;  // no worker: every call fails
    }
    worker_ = std::move(worker);
}

LibsecretStore::~LibsecretStore() {
    if (!worker_) return;
    if (worker_->stop(options_.timeout)) {
        worker_->thread.join();
    } else {
        worker_->thread.detach();
    }
}

void LibsecretStore::deleteItem() {
    if (!worker_) return;
    worker_->call(std::make_shared<Job>(Operation::deleteItem, std::string_view{}, std::string{}),
                  options_.timeout);
}

bool LibsecretStore::addItem(std::string_view bytes) {
    if (!worker_) return false;
    return worker_->call(std::make_shared<Job>(Operation::addItem, bytes,
                                               options_.collection.value_or(SECRET_COLLECTION_DEFAULT)),
                         options_.timeout);
}

std::optional<std::string> LibsecretStore::copyItem() {
    if (!worker_) return std::nullopt;
    auto job = std::make_shared<Job>(Operation::copyItem, std::string_view{}, std::string{});
    if (!worker_->call(job, options_.timeout)) return std::nullopt;
    std::lock_guard lock(job->mutex);
    return std::exchange(job->bytes, std::string{});
}

}  // namespace quillora
