/*
 * Checks how long a handler attached with connect() stays attached, and who frees the data given
 * to it. Each test connects to the "cancelled" signal of a GCancellable and mostly emits that
 * signal by name, which runs the handlers before the call returns, so the counters can be read at
 * once. Ending a SignalConnection's scope cuts the handler, moving it passes that duty on, and
 * release() leaves the handler to the instance.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>

#include "GLibPtr.h"

namespace quillora {
namespace {

struct Counter {
    int calls = 0;
};

void countCancel(GCancellable*, Counter* counter) { ++counter->calls; }
void countCancelAsText(GCancellable*, std::string* text) { text->push_back('x'); }

// Owned data that says when it goes.
struct Tracked {
    // Points outside the object, because the flag is read after the object has been destroyed.
    bool* gone;
    int calls = 0;
    ~Tracked() { *gone = true; }
};
void countTracked(GCancellable*, Tracked* tracked) { ++tracked->calls; }

// A handler whose last parameter is not the data's type does not compile.
template <typename Handler, typename Data>
concept Connectable = requires(GCancellable* instance, Handler handler, Data* data) {
    // Never executed: the concept only asks whether this call would compile, so a mismatch becomes
    // a false value that static_assert can test.
    connect(instance, "cancelled", handler, data);
};
static_assert(Connectable<decltype(&countCancel), Counter>);
static_assert(!Connectable<decltype(&countCancelAsText), Counter>);
static_assert(!Connectable<decltype(&countCancel), std::string>);

GObjectPtr<GCancellable> newCancellable() {
    return GObjectPtr<GCancellable>::adopt(g_cancellable_new());
}

TEST(SignalConnection, the_handler_runs_while_its_owner_lives_and_never_after) {
    auto cancellable = newCancellable();
    Counter counter;
    {
        const SignalConnection connection =
            connect(cancellable.get(), "cancelled", countCancel, &counter);
        g_signal_emit_by_name(cancellable.get(), "cancelled");
        EXPECT_EQ(counter.calls, 1);
    }
    g_signal_emit_by_name(cancellable.get(), "cancelled");
    EXPECT_EQ(counter.calls, 1);
}

TEST(SignalConnection, a_moved_connection_is_cut_once_by_its_new_owner) {
    auto cancellable = newCancellable();
    Counter counter;
    SignalConnection kept;
    {
        SignalConnection first = connect(cancellable.get(), "cancelled", countCancel, &counter);
        // first is destroyed at the end of this block. If the move left it in charge, the emission
        // below would not reach counter.
        kept = std::move(first);
    }
    g_signal_emit_by_name(cancellable.get(), "cancelled");
    EXPECT_EQ(counter.calls, 1);
    // Assigning over a live connection cuts it.
    Counter other;
    kept = connect(cancellable.get(), "cancelled", countCancel, &other);
    g_signal_emit_by_name(cancellable.get(), "cancelled");
    EXPECT_EQ(counter.calls, 1);
    EXPECT_EQ(other.calls, 1);
    kept.disconnect();
    g_signal_emit_by_name(cancellable.get(), "cancelled");
    EXPECT_EQ(other.calls, 1);
}

TEST(SignalConnection, an_instance_that_goes_first_leaves_nothing_to_cut) {
    Counter counter;
    auto cancellable = newCancellable();
    SignalConnection connection = connect(cancellable.get(), "cancelled", countCancel, &counter);
    // Drops the only reference, so the instance is finalised and its handlers go with it while
    // connection still exists.
    cancellable.reset();
    connection.disconnect();  // the instance is gone: nothing is disconnected twice
    EXPECT_EQ(counter.calls, 0);
}

TEST(SignalConnection, owned_data_goes_with_the_connection_or_with_the_instance) {
    auto cancellable = newCancellable();
    bool gone = false;
    auto tracked = std::make_unique<Tracked>(&gone);
    // Ownership moves into connect() below, so this plain pointer is the only way to read calls.
    // It is valid only until the connection's scope ends.
    Tracked* seen = tracked.get();
    {
        const SignalConnection connection =
            connect(cancellable.get(), "cancelled", countTracked, std::move(tracked));
        g_signal_emit_by_name(cancellable.get(), "cancelled");
        EXPECT_EQ(seen->calls, 1);
        EXPECT_FALSE(gone);
    }
    EXPECT_TRUE(gone);

    bool goneWithInstance = false;
    SignalConnection released = connect(cancellable.get(), "cancelled", countTracked,
                                        std::make_unique<Tracked>(&goneWithInstance));
    // After this the data belongs to the instance's life: it survives here and goes when the
    // cancellable is reset.
    released.release();
    EXPECT_FALSE(goneWithInstance);
    cancellable.reset();
    EXPECT_TRUE(goneWithInstance);
}

TEST(SignalConnection, a_released_connection_stays_for_the_instances_life) {
    auto cancellable = newCancellable();
    Counter counter;
    {
        SignalConnection connection =
            connect(cancellable.get(), "cancelled", countCancel, &counter);
        connection.release();
    }
    g_signal_emit_by_name(cancellable.get(), "cancelled");
    EXPECT_EQ(counter.calls, 1);
}

}  // namespace
}  // namespace quillora
