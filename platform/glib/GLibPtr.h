#pragma once

#include <gio/gio.h>

#include <memory>
#include <type_traits>
#include <utility>

#include "quillora/platform/Handle.h"

// Owners of GLib and GObject handles, for members and results; within one
// scope, g_autoptr and g_autofree do the same.
namespace quillora {

// One strong GObject reference.
template <typename T>
class GObjectPtr {
  public:
    GObjectPtr() = default;
    // Takes over a reference the caller already owns (a "transfer full" result).
    static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
    // Adds a reference of its own.
    static GObjectPtr retain(T* object) {
        if (object) g_object_ref(object);
        return GObjectPtr(object);
    }

    T* get() const noexcept { return handle_.get(); }
    T* operator->() const noexcept { return handle_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(handle_); }
    // Gives the reference up without dropping it.
    [[nodiscard]] T* release() noexcept { return handle_.release(); }
    void reset(T* object = nullptr) noexcept { handle_.reset(object); }

  private:
    explicit GObjectPtr(T* object) : handle_(object) {}
    Handle<T*, g_object_unref, nullptr> handle_;
};

using GCharPtr = Handle<gchar*, g_free, nullptr>;
using MainContextPtr = Handle<GMainContext*, g_main_context_unref, nullptr>;
using VariantPtr = Handle<GVariant*, g_variant_unref, nullptr>;

inline void detachSource(GSource* source) noexcept {
    g_source_destroy(source);
    g_source_unref(source);
}
// A source attached to a context: it is taken off the context when it goes.
using AttachedSource = Handle<GSource*, detachSource, nullptr>;

inline void removeSource(guint id) noexcept { g_source_remove(id); }
// The id of a source on the default context (g_timeout_add, g_unix_signal_add):
// removed when it goes. A source that ends itself (G_SOURCE_REMOVE) must be
// released first.
using SourceId = Handle<guint, removeSource, 0u>;

// A watch of a name on a bus (g_bus_watch_name_on_connection), ended when it goes.
using BusNameWatch = Handle<guint, g_bus_unwatch_name, 0u>;

// A subscription to a D-Bus signal, ended when its owner goes.
class DBusSignalSubscription {
  public:
    DBusSignalSubscription() = default;
    DBusSignalSubscription(GDBusConnection* bus, guint id)
        : bus_(GObjectPtr<GDBusConnection>::retain(bus)), id_(id) {}
    DBusSignalSubscription(DBusSignalSubscription&& other) noexcept
        : bus_(std::move(other.bus_)), id_(std::exchange(other.id_, 0)) {}
    DBusSignalSubscription& operator=(DBusSignalSubscription&& other) noexcept {
        if (this != &other) {
            unsubscribe();
            bus_ = std::move(other.bus_);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    DBusSignalSubscription(const DBusSignalSubscription&) = delete;
    DBusSignalSubscription& operator=(const DBusSignalSubscription&) = delete;
    ~DBusSignalSubscription() { unsubscribe(); }

    void unsubscribe() {
        if (id_) g_dbus_connection_signal_unsubscribe(bus_.get(), std::exchange(id_, 0));
        bus_.reset();
    }

  private:
    GObjectPtr<GDBusConnection> bus_;
    guint id_ = 0;
};

// A signal connection that is cut when its owner goes away.
class SignalConnection {
  public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong id) : instance_(instance), id_(id) {
        g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
    }
    SignalConnection(SignalConnection&& other) noexcept : SignalConnection() {
        *this = std::move(other);
    }
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            if (other.instance_) {
                g_object_remove_weak_pointer(G_OBJECT(other.instance_), &other.instance_);
                instance_ = std::exchange(other.instance_, nullptr);
                id_ = std::exchange(other.id_, 0);
                g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
            }
        }
        return *this;
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    ~SignalConnection() { disconnect(); }

    void disconnect() {
        if (instance_) {
            g_signal_handler_disconnect(instance_, id_);
            g_object_remove_weak_pointer(G_OBJECT(instance_), &instance_);
            instance_ = nullptr;
        }
    }

    // Gives the connection up: the handler stays for the instance's life.
    void release() {
        if (instance_) {
            g_object_remove_weak_pointer(G_OBJECT(instance_), &instance_);
            instance_ = nullptr;
        }
    }

  private:
    gpointer instance_ = nullptr;
    gulong id_ = 0;
};

namespace detail {
template <typename... Ts>
struct LastOf;
template <typename T>
struct LastOf<T> {
    using type = T;
};
template <typename T, typename... Ts>
struct LastOf<T, Ts...> : LastOf<Ts...> {};
}  // namespace detail

// Connects `handler` to `signal` of `instance`, with `data` as its last
// argument. G_CALLBACK casts every handler to one type; here the handler's last
// parameter must be the data's type, so a handler written for other data does
// not compile.
template <typename Instance, typename R, typename... Params, typename Data>
requires(std::is_same_v<typename detail::LastOf<Params...>::type, Data*>)
    [[nodiscard]] SignalConnection
    connect(Instance* instance, const char* signal, R (*handler)(Params...), Data* data,
            GConnectFlags flags = GConnectFlags{}) {
    return {instance,
            g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler),
                                  const_cast<std::remove_const_t<Data>*>(data), nullptr, flags)};
}

// The same for a handler that takes no data.
template <typename Instance, typename R, typename... Params>
requires(std::is_same_v<typename detail::LastOf<Params...>::type, gpointer>)
    [[nodiscard]] SignalConnection
    connect(Instance* instance, const char* signal, R (*handler)(Params...),
            GConnectFlags flags = GConnectFlags{}) {
    return {instance, g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler),
                                            nullptr, nullptr, flags)};
}

// The same for data the connection owns: it is deleted when the handler is
// disconnected or the instance goes.
template <typename Instance, typename R, typename... Params, typename Data>
requires(std::is_same_v<typename detail::LastOf<Params...>::type, Data*>)
    [[nodiscard]] SignalConnection
    connect(Instance* instance, const char* signal, R (*handler)(Params...),
            std::unique_ptr<Data> data, GConnectFlags flags = GConnectFlags{}) {
    return {instance,
            g_signal_connect_data(
                instance, signal, reinterpret_cast<GCallback>(handler), data.release(),
                [](gpointer owned, GClosure*) { delete static_cast<Data*>(owned); }, flags)};
}

}  // namespace quillora
