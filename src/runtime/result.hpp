// A small Result<T, E>: the value of an operation that can fail, with the error as a value.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zv {

template <class E>
struct Err {
    E error;
};

// The decay makes the error an owned value: passing a std::string variable gives Err<std::string>,
// not a reference to it.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}
// String literals choose this overload over the template, so the error holds a copy of the text
// and not a pointer. The pointer must not be null.
inline Err<std::string> err(const char* e) {
    return Err<std::string>{e};
}

struct Unit {
    bool operator==(const Unit&) const = default;
};

template <class T, class E = std::string>
class Result {
  public:
    // The alternative is chosen by position, not type, so a Result whose T and E are both
    // std::string still tells success from failure.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class E2>
    requires std::is_constructible_v<E, E2> Result(Err<E2> e)
        : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // On a failed result std::get throws std::bad_variant_access, as error() does on a successful
    // one, so test ok() first.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const { return std::get<1>(v_); }
    E& error() { return std::get<1>(v_); }

    // Copies the held value out and leaves the result as it was.
    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

  private:
    std::variant<T, E> v_;
};

// For operations that return nothing but may fail.
template <class E = std::string>
using Status = Result<Unit, E>;

inline Unit ok() {
    return Unit{};
}

}  // namespace zv
