// A value or the error that kept it from being made: what a function returns when it has
// something to give besides success. Checked with ok() (or in a condition), then read with * or
// ->; error() is empty exactly when there is a value.
#pragma once

#include <optional>
#include <utility>

#include "orso/error.h"

namespace orso {

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : value_(std::move(value)) {}
    // An empty err would make a result with neither a value nor an error, which a caller passing
    // the error on would report as success: it becomes an error of its own.
    Result(Error err) : err_(err ? std::move(err) : Error("result without a value or an error")) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return err_; }

    // Only when ok().
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }
    T&& operator*() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

  private:
    std::optional<T> value_;
    Error err_;
};

}  // namespace orso
