/*
 * Keeps each error's message, wrapped cause and errno in one shared immutable State, so a chain of
 * causes is a linked list. is(), is_errno() and errno_code() walk it through cause() and stop at
 * the first empty Error. For is(), identity is the State pointer: two errors built separately with
 * the same text never match, while copies of one error always do.
 */
#include "orso/error.h"

#include <cctype>
#include <cstring>

namespace orso {

struct Error::State {
    std::string message;
    Error cause;
    int code = 0;
};

namespace {

// strerror_r is the GNU variant on glibc and the XSI one on musl; both end up here.
[[maybe_unused]] const char* strerror_text(int rc, const char* buf) {
    // The XSI form returns 0 and leaves its text in buf; the GNU form returns the text pointer
    // itself. Overloading on strerror_r's return type picks the matching branch at compile time.
    return rc == 0 ? buf : "unknown error";
}
[[maybe_unused]] const char* strerror_text(const char* text, const char*) {
    return text;
}

std::string system_text(int code) {
    char buf[128] = {};
    std::string text = strerror_text(strerror_r(code, buf, sizeof buf), buf);
    // The system's texts start with a capital ("File exists"); error chains read in lower case.
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

Error::Error(std::string message)
    : state_(std::make_shared<State>(State{std::move(message), {}, 0})) {}

Error::Error(std::string message, Error cause)
    : state_(std::make_shared<State>(State{std::move(message), std::move(cause), 0})) {}

Error Error::from_errno(int code) {
    Error e;
    if (code != 0) e.state_ = std::make_shared<State>(State{system_text(code), {}, code});
    return e;
}

const std::string& Error::message() const {
    static const std::string empty;
    return state_ ? state_->message : empty;
}

const Error& Error::cause() const {
    static const Error none;
    return state_ ? state_->cause : none;
}

bool Error::is(const Error& target) const {
    // An empty target matches only an empty error, because the loop below stops before it reaches
    // an empty one.
    if (!target) return !*this;
    for (const Error* e = this; *e; e = &e->cause()) {
        if (e->state_ == target.state_) return true;
    }
    return false;
}

bool Error::is_errno(int code) const {
    // Code 0 marks errors that did not come from an errno, so it must never match them.
    if (code == 0) return false;
    for (const Error* e = this; *e; e = &e->cause()) {
        if (e->state_->code == code) return true;
    }
    return false;
}

int Error::errno_code() const {
    for (const Error* e = this; *e; e = &e->cause()) {
        if (e->state_->code != 0) return e->state_->code;
    }
    return 0;
}

}  // namespace orso
