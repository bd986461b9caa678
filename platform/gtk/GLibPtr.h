/*
 * Gives C objects and values a single C++ owner, so that references, buffers and signal
 * connections are let go on scope exit. The pointer owners empty the source when moved and let go
 * of their old value through reset(). A signal connection also watches its instance with a weak
 * pointer, so it copes with an instance that dies first.
 */
#pragma once

#include <glib-object.h>

#include <utility>

namespace quillora::gtk {

// Move-only owner of one strong GObject reference.
template <typename T>
class GObjectPtr {
  public:
    GObjectPtr() = default;
    // Takes over a reference the caller already owns (a "transfer full" result).
    static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
    // Adds a reference of its own.
    static GObjectPtr retain(T* object) {
        // Null is accepted and gives an empty owner.
        if (object) g_object_ref(object);
        return GObjectPtr(object);
    }
    GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other) reset(std::exchange(other.object_, nullptr));
        return *this;
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    ~GObjectPtr() { reset(); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // The caller must now drop the reference; this owner is left empty.
    T* release() { return std::exchange(object_, nullptr); }
    void reset(T* object = nullptr) {
        // Takes over the caller's reference without adding one. The new pointer is stored before
        // the old one is dropped, so code run by that last unref already sees the new value here.
        if (auto* old = std::exchange(object_, object)) g_object_unref(old);
    }

  private:
    explicit GObjectPtr(T* object) : object_(object) {}
    T* object_ = nullptr;
};

// Move-only owner of any C value with a free function.
template <typename T, void (*Free)(T*)>
class Handle {
  public:
    Handle() = default;
    explicit Handle(T* value) : value_(value) {}
    Handle(Handle&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.value_, nullptr));
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    T* get() const { return value_; }
    explicit operator bool() const { return value_ != nullptr; }
    T* release() { return std::exchange(value_, nullptr); }
    void reset(T* value = nullptr) {
        // Free is not called for null, so a free function need not accept it.
        if (auto* old = std::exchange(value_, value)) Free(old);
    }

  private:
    T* value_ = nullptr;
};

// Free must take a T*, while g_free takes a gpointer, so this wrapper supplies the matching
// signature.
inline void freeGChars(gchar* text) { g_free(text); }
using GCharPtr = Handle<gchar, freeGChars>;

// A signal connection that is cut when its owner goes away.
class SignalConnection {
  public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong id) : instance_(instance), id_(id) {
        // GObject sets instance_ to null when the instance goes away, and disconnect() then does
        // nothing. It writes to this field's address, which is why a move has to register again.
        // The instance must not be null.
        g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
    }
    // Starts from the empty state, so the disconnect() inside the assignment finds nothing to cut.
    SignalConnection(SignalConnection&& other) noexcept : SignalConnection() {
        *this = std::move(other);
    }
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            if (other.instance_) {
                // Must come before the exchange: it needs the instance, and a registration left
                // behind would later write into `other`.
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
            // A null instance_ is the mark of a cut connection, so a second call is harmless; id_
            // is not cleared.
            instance_ = nullptr;
        }
    }

  private:
    gpointer instance_ = nullptr;
    gulong id_ = 0;
};

}  // namespace quillora::gtk
