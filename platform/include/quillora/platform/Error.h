#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillora {

// Why something failed: the code for the caller to decide on, the message for
// a log or a person. A message never holds a secret (a token, a request's
// body), a page's data or a URL's query.
enum class ErrorCode {
    invalidInput,  // what was handed over is not what it claims (a request, another process's data)
    notFound,      // nothing is there (no stored item)
    unreachable,   // no service answered (no keyring service, none within the bound)
    refused,       // the service or the user said no (a keyring left locked, a prompt dismissed)
    transport,     // a request got no response (name, connection, TLS, proxy, time-out)
    fileSystem,    // the file system refused (no space, no permission, a planted link)
    outOfMemory,   // no memory for it
    cancelled,     // called off before it ended (the one who asked went)
    usage,         // the command line asks for something that cannot be
    failed,        // anything else the platform reports
};

struct Error {
    ErrorCode code;
    std::string message;
    bool operator==(const Error&) const = default;
};

// A value or why there is none, in the shape of C++23's std::expected, so that
// it can become one.
template <typename T>
class [[nodiscard]] Result {
  public:
    using value_type = T;

    Result(const T& value) : state_(std::in_place_index<0>, value) {}
    Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
        Result(U&& value)
        : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(state_); }
    template <typename U>
    T value_or(U&& otherwise) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(otherwise));
    }

    // As std::expected: equal to a value when it holds one equal to it.
    template <typename U>
    requires(!std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, Error>) friend bool
    operator==(const Result& result, const U& value) {
        return result.has_value() && *result == value;
    }

  private:
    std::variant<T, Error> state_;
};

// Done, or why not.
template <>
class [[nodiscard]] Result<void> {
  public:
    using value_type = void;

    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool has_value() const { return !error_; }
    explicit operator bool() const { return has_value(); }
    const Error& error() const { return *error_; }

  private:
    std::optional<Error> error_;
};

}  // namespace quillora
