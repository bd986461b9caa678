#include "LibsecretStore.h"

#include <libsecret/secret.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "GLibPtr.h"

namespace quillora {
namespace {

enum class Operation { deleteItem, addItem, copyItem, prepareToAdd };

using Clock = std::chrono::steady_clock;

}  // namespace

// One call, shared by the caller (who may give up on it) and the worker (who
// may still be running it). Everything the worker touches lives here.
struct LibsecretStore::Job {
    Job(Operation op, std::string_view input, std::string alias,
        std::chrono::milliseconds promptBound)
        : operation(op),
          bytes(input),
          collection(std::move(alias)),
          promptTimeout(promptBound),
          cancellable(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    void finish(bool ok, const char* output = nullptr, std::size_t length = 0) {
        {
            std::lock_guard lock(mutex);
            if (finished) return;
            if (output) bytes = SecretText(std::string_view(output, length));
            succeeded = ok;
            finished = true;
        }
        changed.notify_all();
    }

    // copyItem: there is no item to read.
    void finishMissing() {
        {
            std::lock_guard lock(mutex);
            missing = true;
        }
        finish(false);
    }

    void serviceAnswered() {
        std::lock_guard lock(mutex);
        reachedService = true;
    }

    // The service is about to ask the user: from now on the caller waits for
    // the answer, up to the prompt's bound.
    void promptFollows() {
        {
            std::lock_guard lock(mutex);
            deadline = std::max(deadline, Clock::now() + promptTimeout);
        }
        changed.notify_all();
    }

    const Operation operation;
    // addItem: the bytes to store. copyItem: the bytes read, once finished.
    SecretText bytes;
    const std::string collection;
    const std::chrono::milliseconds promptTimeout;
    const GObjectPtr<GCancellable> cancellable;

    std::mutex mutex;
    std::condition_variable changed;
    Clock::time_point deadline;
    bool finished = false;
    bool succeeded = false;
    bool missing = false;
    bool reachedService = false;
};

namespace {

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

// The name libsecret gives the default collection when a program's store
// creates it; the user sees it in the keyring's prompt and tools.
constexpr const char* kDefaultCollectionLabel = "Default keyring";

using Job = LibsecretStore::Job;

constexpr const char* kServiceName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";

// The unique bus name of the running Secret Service, which names this run of
// it; empty when none runs.
std::string currentServiceOwner() {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return {};
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return {};
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    return owner;
}

// libsecret's shared service, talking to the run of the Secret Service that
// is on the bus now. libsecret keeps one for the process, with a session that
// only the run that opened it knows: once that run is gone (the keyring was
// restarted, or died and is started again on demand), the shared one is
// dropped and made anew.
GObjectPtr<SecretService> connectService(Job& job) {
    static std::mutex mutex;
    static std::string openedWith;  // the run the shared service's session belongs to
    std::lock_guard lock(mutex);
    auto get = [&] {
        return GObjectPtr<SecretService>::adopt(
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, job.cancellable.get(), nullptr));
    };
    auto service = get();
    std::string owner = currentServiceOwner();
    if (!openedWith.empty() && owner != openedWith) {
        service.reset();
        secret_service_disconnect();
        service = get();
        owner = currentServiceOwner();
    }
    if (!service || owner.empty()) return {};
    openedWith = owner;
    job.serviceAnswered();
    return service;
}

// Shows the service's prompt at `path` and waits for the user, turning this
// thread's context, until the prompt completes, the service leaves the bus,
// or the job is cancelled (its caller stopped waiting). The prompt's result
// when the user went through with it; none otherwise.
//
// Done here rather than through libsecret, which, once cancelled, dismisses
// the prompt (gnome-keyring 42 then aborts, and the user's keyring with it)
// and waits for good on a service that went away. A prompt this thread stops
// waiting for stays up for the user, whose answer the keyring still takes.
std::optional<VariantPtr> runPrompt(GDBusConnection* bus, const char* path, Job& job) {
    struct Waiting {
        GMainContext* context = g_main_context_get_thread_default();
        bool completed = false;
        bool dismissed = true;
        bool serviceGone = false;
        VariantPtr result;
    } waiting;

    const DBusSignalSubscription completion(
        bus, g_dbus_connection_signal_subscribe(
                 bus, kServiceName, kPromptInterface, "Completed", path, nullptr,
                 G_DBUS_SIGNAL_FLAGS_NONE,
                 [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* parameters, gpointer data) {
                     auto& state = *static_cast<Waiting*>(data);
                     if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
                     gboolean dismissed = TRUE;
                     GVariant* result = nullptr;
                     g_variant_get(parameters, "(bv)", &dismissed, &result);
                     state.dismissed = dismissed;
                     state.result = VariantPtr(result);
                     state.completed = true;
                 },
                 &waiting, nullptr));
    const BusNameWatch watch(g_bus_watch_name_on_connection(
        bus, kServiceName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar*, gpointer data) {
            static_cast<Waiting*>(data)->serviceGone = true;
        },
        &waiting, nullptr));
    const gulong cancelled = g_cancellable_connect(
        job.cancellable.get(), G_CALLBACK(+[](GCancellable*, gpointer context) {
            g_main_context_wakeup(static_cast<GMainContext*>(context));
        }),
        waiting.context, nullptr);

    job.promptFollows();
    // A prompt that cannot be shown fails its call. The reply may come after
    // this function has returned: the flag it sets is its own.
    auto refused = std::make_shared<bool>(false);
    // No window of ours to attach the prompt to: the service shows its own.
    g_dbus_connection_call(
        bus, kServiceName, path, kPromptInterface, "Prompt", g_variant_new("(s)", ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<bool>> flag(static_cast<std::shared_ptr<bool>*>(data));
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (!reply) **flag = true;
        },
        new std::shared_ptr<bool>(refused));
    while (!waiting.completed && !waiting.serviceGone && !*refused &&
           !g_cancellable_is_cancelled(job.cancellable.get())) {
        g_main_context_iteration(waiting.context, TRUE);
    }

    g_cancellable_disconnect(job.cancellable.get(), cancelled);
    if (!waiting.completed || waiting.dismissed || !waiting.result) return std::nullopt;
    return std::move(waiting.result);
}

// Calls a method of the service that may answer with a prompt, as Unlock and
// CreateCollection do ("/" for none); the prompt is run. The object paths the
// call gave, or those of the prompt's result when there was one; none when
// the call failed or the user declined.
std::optional<std::vector<std::string>> callWithPrompt(SecretService* service, const char* method,
                                                       GVariant* parameters,
                                                       const GVariantType* replyType, Job& job) {
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, kServiceName, kServicePath, kServiceInterface, method, parameters, replyType,
        G_DBUS_CALL_FLAGS_NONE, -1, job.cancellable.get(), nullptr);
    if (!reply) return std::nullopt;
    g_autoptr(GVariant) given = g_variant_get_child_value(reply, 0);
    const gchar* prompt = nullptr;
    g_variant_get_child(reply, 1, "&o", &prompt);
    auto paths = [](GVariant* value) {
        std::vector<std::string> list;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
            list.emplace_back(g_variant_get_string(value, nullptr));
        } else if (g_variant_is_of_type(value, G_VARIANT_TYPE("ao"))) {
            g_autofree const gchar** all = g_variant_get_objv(value, nullptr);
            for (const gchar** path = all; path && *path; ++path) list.emplace_back(*path);
        }
        std::erase(list, "/");
        return list;
    };
    if (!prompt || std::string_view(prompt) == "/") return paths(given);
    auto result = runPrompt(bus, prompt, job);
    if (!result) return std::nullopt;
    return paths(result->get());
}

// Unlocks the locked objects among `objects` (items or collections), through
// the service's prompt; true when none of them is locked any more.
bool unlock(SecretService* service, GList* objects, Job& job) {
    std::vector<std::string> locked;
    for (GList* entry = objects; entry; entry = entry->next) {
        const bool isLocked = SECRET_IS_ITEM(entry->data)
                                  ? secret_item_get_locked(SECRET_ITEM(entry->data))
                                  : secret_collection_get_locked(SECRET_COLLECTION(entry->data));
        if (isLocked) locked.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(entry->data)));
    }
    if (locked.empty()) return true;
    std::vector<const gchar*> paths;
    for (const auto& path : locked) paths.push_back(path.c_str());
    auto unlocked = callWithPrompt(
        service, "Unlock",
        g_variant_new("(@ao)", g_variant_new_objv(paths.data(), static_cast<gssize>(paths.size()))),
        G_VARIANT_TYPE("(aoo)"), job);
    if (!unlocked) return false;
    return std::all_of(locked.begin(), locked.end(), [&](const std::string& path) {
        return std::find(unlocked->begin(), unlocked->end(), path) != unlocked->end();
    });
}

// Creates the collection for `alias`, through the service's prompt for its
// password; whether it now exists.
bool createCollection(SecretService* service, const std::string& alias, Job& job) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(kDefaultCollectionLabel));
    auto created = callWithPrompt(service, "CreateCollection",
                                  g_variant_new("(a{sv}s)", &properties, alias.c_str()),
                                  G_VARIANT_TYPE("(oo)"), job);
    return created && !created->empty();
}

// Every item of ours in any collection, locked ones included, with their
// secrets when `loadSecrets` and the item is unlocked. The caller owns the list.
GList* sessionItems(SecretService* service, Job& job, bool loadSecrets, GError** error = nullptr) {
    g_autoptr(GHashTable) attributes = sessionAttributes();
    const auto flags = static_cast<SecretSearchFlags>(
        SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
    return secret_service_search_sync(service, sessionSchema(), attributes, flags,
                                      job.cancellable.get(), error);
}

void performPrepare(Job& job) {
    auto service = connectService(job);
    if (!service) return job.finish(false);
    g_autoptr(GError) error = nullptr;
    g_autoptr(SecretCollection) collection =
        secret_collection_for_alias_sync(service.get(), job.collection.c_str(),
                                         SECRET_COLLECTION_NONE, job.cancellable.get(), &error);
    if (error) return job.finish(false);
    // A fresh account has no keyring yet: the service asks the user for the
    // new keyring's password. A new keyring is unlocked.
    if (!collection) return job.finish(createCollection(service.get(), job.collection, job));
    GList objects = {collection, nullptr, nullptr};
    job.finish(unlock(service.get(), &objects, job));
}

void performDelete(Job& job) {
    auto service = connectService(job);
    if (!service) return job.finish(false);
    // A locked copy would come back at the next unlock: unlock it too.
    g_autolist(SecretItem) items = sessionItems(service.get(), job, false);
    if (items && !unlock(service.get(), items, job)) return job.finish(false);
    g_autoptr(GHashTable) attributes = sessionAttributes();
    // Clears every unlocked match in every collection, so no stale copy
    // survives a change of the default collection.
    g_autoptr(GError) error = nullptr;
    const bool removed = secret_service_clear_sync(service.get(), sessionSchema(), attributes,
                                                   job.cancellable.get(), &error);
    // Nothing to remove is no error.
    job.finish(removed || !error);
}

void performAdd(Job& job) {
    auto service = connectService(job);
    if (!service) return job.finish(false);
    // By alias, into a collection that prepareToAdd has readied: never a
    // prompt here, and never a write to a collection the user has not chosen.
    g_autoptr(SecretCollection) collection =
        secret_collection_for_alias_sync(service.get(), job.collection.c_str(),
                                         SECRET_COLLECTION_NONE, job.cancellable.get(), nullptr);
    if (!collection) return job.finish(false);
    g_autoptr(SecretValue) value =
        secret_value_new(job.bytes.empty() ? "" : job.bytes.data(),
                         static_cast<gssize>(job.bytes.size()), "text/plain");
    g_autoptr(GHashTable) attributes = sessionAttributes();
    // Replace: should a delete before us have failed, there is still one item.
    g_autoptr(SecretItem) item =
        secret_item_create_sync(collection, sessionSchema(), attributes, kItemLabel, value,
                                SECRET_ITEM_CREATE_REPLACE, job.cancellable.get(), nullptr);
    job.finish(item != nullptr);
}

bool finishWithSecret(Job& job, GList* items) {
    for (GList* entry = items; entry; entry = entry->next) {
        g_autoptr(SecretValue) value = secret_item_get_secret(SECRET_ITEM(entry->data));
        if (!value) continue;
        gsize length = 0;
        const gchar* data = secret_value_get(value, &length);
        job.finish(true, data ? data : "", data ? length : 0);
        return true;
    }
    return false;
}

void performCopy(Job& job) {
    auto service = connectService(job);
    if (!service) return job.finish(false);
    g_autoptr(GError) error = nullptr;
    g_autolist(SecretItem) items = sessionItems(service.get(), job, true, &error);
    if (finishWithSecret(job, items)) return;
    if (error) return job.finish(false);
    if (!items) return job.finishMissing();
    // Only locked copies: the keyring was not unlocked since login. Ask, as
    // other programs' lookups do, then read again.
    if (!unlock(service.get(), items, job)) return job.finish(false);
    g_autolist(SecretItem) unlocked = sessionItems(service.get(), job, true);
    if (!finishWithSecret(job, unlocked)) job.finish(false);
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

    struct Outcome {
        bool succeeded = false;
        bool missing = false;
        bool reachedService = false;
    };

    // Runs the job on the worker and waits for it until its deadline, which a
    // prompt moves on; a job still pending then is cancelled and reported as
    // failed.
    Outcome call(const std::shared_ptr<Job>& job, std::chrono::milliseconds timeout) {
        {
            std::lock_guard lock(job->mutex);
            job->deadline = Clock::now() + timeout;
        }
        submit(job);
        std::unique_lock lock(job->mutex);
        while (!job->finished && Clock::now() < job->deadline) {
            job->changed.wait_until(lock, job->deadline);
        }
        const Outcome outcome{job->finished && job->succeeded, job->finished && job->missing,
                              job->reachedService};
        const bool finished = job->finished;
        lock.unlock();
        if (!finished) g_cancellable_cancel(job->cancellable.get());
        return outcome;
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
                case Operation::deleteItem:
                    performDelete(job);
                    break;
                case Operation::addItem:
                    performAdd(job);
                    break;
                case Operation::copyItem:
                    performCopy(job);
                    break;
                case Operation::prepareToAdd:
                    performPrepare(job);
                    break;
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

std::string LibsecretStore::collectionAlias() const {
    return options_.collection.value_or(SECRET_COLLECTION_DEFAULT);
}

Result<void> LibsecretStore::run(const std::shared_ptr<Job>& job) {
    if (!worker_)
        return Error{ErrorCode::unreachable, "The keyring's worker thread could not start"};
    const auto outcome = worker_->call(job, options_.timeout);
    if (outcome.succeeded) return {};
    if (outcome.missing) return Error{ErrorCode::notFound, "No session is stored in the keyring"};
    if (!outcome.reachedService) {
        return Error{ErrorCode::unreachable, "No Secret Service answered"};
    }
    if (job->operation == Operation::prepareToAdd) {
        return Error{ErrorCode::refused, "The keyring stayed locked or was not created"};
    }
    return Error{ErrorCode::failed, "The Secret Service refused the call"};
}

Result<void> LibsecretStore::deleteItem() {
    return run(std::make_shared<Job>(Operation::deleteItem, std::string_view{}, std::string{},
                                     options_.promptTimeout));
}

Result<void> LibsecretStore::addItem(std::string_view bytes) {
    return run(std::make_shared<Job>(Operation::addItem, bytes, collectionAlias(),
                                     options_.promptTimeout));
}

Result<void> LibsecretStore::prepareToAdd() {
    return run(std::make_shared<Job>(Operation::prepareToAdd, std::string_view{}, collectionAlias(),
                                     options_.promptTimeout));
}

Result<SecretText> LibsecretStore::copyItem() {
    auto job = std::make_shared<Job>(Operation::copyItem, std::string_view{}, std::string{},
                                     options_.promptTimeout);
    if (auto done = run(job); !done) return done.error();
    std::lock_guard lock(job->mutex);
    return std::exchange(job->bytes, SecretText{});
}

}  // namespace quillora
