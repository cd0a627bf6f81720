/*
 * Wraps any callable, move-only ones included, in a heap-allocated Impl reached through Base's
 * virtual call; the unique_ptr member makes the wrapper movable but not copyable. A
 * default-constructed one holds nothing and must not be called, so test it with operator bool
 * first.
 */
#pragma once
// A move-only std::function (C++23 has std::move_only_function; g++ 12 not yet).

#include <memory>
#include <type_traits>
#include <utility>

namespace quorvik {

template <typename Signature>
class UniqueFunction;

template <typename R, typename... Args>
class UniqueFunction<R(Args...)> {
  public:
    UniqueFunction() = default;
    // The enable_if keeps this constructor from taking a UniqueFunction, so moving one uses the
    // implicit move constructor instead of nesting it inside another.
    template <typename F,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
    UniqueFunction(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}

    R operator()(Args... args) { return impl_->call(std::forward<Args>(args)...); }
    explicit operator bool() const { return static_cast<bool>(impl_); }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual R call(Args... args) = 0;
    };
    template <typename F>
    struct Impl : Base {
        explicit Impl(F f) : fn(std::move(f)) {}
        R call(Args... args) override { return fn(std::forward<Args>(args)...); }
        F fn;
    };
    std::unique_ptr<Base> impl_;
};

}  // namespace quorvik
