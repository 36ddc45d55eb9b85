#pragma once
// A value or an error, for operations whose failure is an ordinary outcome.
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tw {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class Result {
 public:
  // Default-constructible where T is, so that futures and completion handlers can hold one.
  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  // The next step on the value, or this error passed on; the step gives back a Result with the same error type.
  template <class F>
  auto and_then(F&& step) const& -> std::invoke_result_t<F, const T&> {
    if (!ok()) return Err{error()};
    return std::invoke(std::forward<F>(step), value());
  }
  template <class F>
  auto and_then(F&& step) && -> std::invoke_result_t<F, T&&> {
    if (!ok()) return Err{std::move(*this).error()};
    return std::invoke(std::forward<F>(step), std::move(*this).value());
  }

  // The same value, or the error turned into another kind.
  template <class F>
  auto map_error(F&& convert) const& -> Result<T, std::invoke_result_t<F, const E&>> {
    if (ok()) return value();
    return Err{std::invoke(std::forward<F>(convert), error())};
  }
  template <class F>
  auto map_error(F&& convert) && -> Result<T, std::invoke_result_t<F, E&&>> {
    if (ok()) return std::move(*this).value();
    return Err{std::invoke(std::forward<F>(convert), std::move(*this).error())};
  }

 private:
  std::variant<T, E> v_;
};

struct Unit {};

}  // namespace tw
