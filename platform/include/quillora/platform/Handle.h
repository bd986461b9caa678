#pragma once

#include <unistd.h>

#include <utility>

namespace quillora {

// Move-only owner of one C handle: a pointer, or a plain value such as a file
// descriptor. `Release` is called once for every value other than `Empty`.
template <typename T, auto Release, T Empty = T{}>
class Handle {
  public:
    Handle() noexcept = default;
    // Takes over a value the caller owns.
    explicit Handle(T value) noexcept : value_(value) {}
    Handle(Handle&& other) noexcept : value_(std::exchange(other.value_, Empty)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.value_, Empty));
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    T get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return value_ != Empty; }
    // Gives the value up without releasing it.
    [[nodiscard]] T release() noexcept { return std::exchange(value_, Empty); }
    void reset(T value = Empty) noexcept {
        const T old = std::exchange(value_, value);
        if (old != Empty) Release(old);
    }

  private:
    T value_ = Empty;
};

// close(2) is never retried: on Linux the descriptor is gone even when it fails.
inline void closeDescriptor(int fd) noexcept { ::close(fd); }

// An open file descriptor.
using FileDescriptor = Handle<int, closeDescriptor, -1>;

}  // namespace quillora
