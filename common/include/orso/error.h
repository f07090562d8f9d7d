// Error values, returned and never thrown. An empty Error means success; a set one carries its
// full message, optionally the error it wraps (its cause) and the errno it came from.
// Copies share one immutable state, so passing errors around costs a reference count.
#pragma once

#include <memory>
#include <string>

namespace orso {

class [[nodiscard]] Error {
  public:
    // No error.
    Error() = default;
    // A new error with this message. Every error made here is distinct for is().
    explicit Error(std::string message);
    // An error with this (full) message that wraps cause; errorf's %w builds these.
    Error(std::string message, Error cause);
    // The system error `code` with the system's text for it, first letter in lower case
    // ("file exists"), so that is_errno() finds it however it is wrapped later.
    // Code 0 is no error and gives an empty Error.
    static Error from_errno(int code);

    // True when this is an error.
    explicit operator bool() const { return state_ != nullptr; }
    // The full text, causes included; empty when there is no error.
    const std::string& message() const;
    // The wrapped error, or an empty one.
    const Error& cause() const;
    // True when this error or one it wraps (through cause()) is target itself or a copy of it.
    // Made for sentinel errors such as a context's "context canceled".
    bool is(const Error& target) const;
    // True when this error or one it wraps carries the errno `code`.
    bool is_errno(int code) const;
    // The first errno found along the chain, or 0.
    int errno_code() const;

  private:
    struct State;
    std::shared_ptr<const State> state_;
};

}  // namespace orso
