#pragma once

#include <string.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quillora {

// An allocator whose memory is zeroed before it is given back, so that a
// string that grows leaves no copy of its old bytes in freed memory.
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        explicit_bzero(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// Text that is a secret: a refresh or access token, or what carries one (the
// stored session, a token request's body). Its bytes are zeroed wherever they
// stop being used: when it goes, is assigned over, moved from or grows, the
// short-string buffer inside the object included.
class SecretText {
  public:
    SecretText() = default;
    SecretText(std::string_view text) : text_(text.data(), text.size()) {}
    SecretText(const char* text) : SecretText(std::string_view(text)) {}
    SecretText(const std::string& text) : SecretText(std::string_view(text)) {}
    SecretText(const SecretText&) = default;
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    SecretText& operator=(const SecretText& other) {
        if (this != &other) {
            wipe();
            text_ = other.text_;
        }
        return *this;
    }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            wipe();
            text_.swap(other.text_);
            other.wipe();
        }
        return *this;
    }
    ~SecretText() { wipe(); }

    std::string_view view() const { return {text_.data(), text_.size()}; }
    const char* data() const { return text_.data(); }
    std::size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }

    void reserve(std::size_t size) { text_.reserve(size); }
    SecretText& append(std::string_view text) {
        text_.append(text.data(), text.size());
        return *this;
    }
    SecretText& operator+=(std::string_view text) { return append(text); }
    SecretText& operator+=(char c) {
        text_.push_back(c);
        return *this;
    }

    friend bool operator==(const SecretText& a, const SecretText& b) {
        return a.view() == b.view();
    }
    friend bool operator==(const SecretText& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const SecretText& a, const std::string& b) { return a.view() == b; }
    friend bool operator==(const SecretText& a, const char* b) { return a.view() == b; }

  private:
    void wipe() noexcept {
        explicit_bzero(text_.data(), text_.capacity());
        text_.clear();
    }

    std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> text_;
};

// Zeroes a string of another owner before it goes (a value read out of parsed
// JSON, say).
inline void wipeString(std::string& text) noexcept {
    explicit_bzero(text.data(), text.capacity());
    text.clear();
}

}  // namespace quillora
