#pragma once
// The one shape of a fallible result in the core: a value, or what went wrong
// (an error text unless said otherwise). A small stand-in for C++23's
// std::expected, which g++ 12 offers only in C++23 mode.
//
//     Expected<json> read(...) { if (bad) return unexpected("Missing 'path' argument"); ... }
//     auto r = read(...); if (!r) log(r.error()); else use(*r);

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvik {

template <typename E>
struct Unexpected {
    E error;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return {std::forward<E>(error)};
}
inline Unexpected<std::string> unexpected(const char* error) {
    return {std::string(error)};
}

template <typename T, typename E = std::string>
class [[nodiscard]] Expected {
  public:
    using value_type = T;
    using error_type = E;

    Expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
    template <typename U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>) Expected(U&& value)
        : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <typename G>
    requires std::is_constructible_v<E, G&&> Expected(Unexpected<G> error)
        : state_(std::in_place_index<1>, std::move(error.error)) {}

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

    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

  private:
    std::variant<T, E> state_;
};

// Success without a value.
template <typename E>
class [[nodiscard]] Expected<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    Expected() = default;
    template <typename G>
    requires std::is_constructible_v<E, G&&> Expected(Unexpected<G> error)
        : error_(std::move(error.error)), failed_(true) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

  private:
    E error_{};
    bool failed_ = false;
};

}  // namespace quorvik
