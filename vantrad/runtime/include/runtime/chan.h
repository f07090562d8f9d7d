// A bounded queue between tasks, like a buffered Go channel.
//
//     Chan<std::monostate> kick(1);      // a queue of empty signals with room for one
//     kick.TrySend({});                  // never blocks; false when full (the signal is dropped)
//     Select(ctx, kick, ticker);         // takes a kick, a tick, or the end of ctx
//
// Copies of a Chan are the same queue. Values come out in the order they went in. Safe to use from
// any number of threads. T must be default-constructible and movable.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/context.h"
#include "runtime/select.h"

namespace vantra::runtime {

namespace detail {

template <class T>
struct ChanState {
    explicit ChanState(size_t c) : cap(c) {}
    std::mutex mu;
    const size_t cap;
    std::deque<T> items;
    WaiterList receivers;
    WaiterList senders;
};

// Receives one value into out (or drops it when out is null).
template <class T>
class RecvCase final : public Case {
  public:
    RecvCase(std::shared_ptr<ChanState<T>> s, T* out)
        : Case(s->mu, s->receivers), s_(std::move(s)), out_(out) {}
    bool tryTake() override {
        std::lock_guard<std::mutex> lock(s_->mu);
        if (s_->items.empty()) return false;
        if (out_ != nullptr) *out_ = std::move(s_->items.front());
        s_->items.pop_front();
        s_->senders.notifyAll();
        return true;
    }
    std::optional<Clock::time_point> wakeAt() const override { return std::nullopt; }

  private:
    std::shared_ptr<ChanState<T>> s_;
    T* out_;
};

// Puts *value into the queue when there is room.
template <class T>
class SendCase final : public Case {
  public:
    SendCase(std::shared_ptr<ChanState<T>> s, T* value)
        : Case(s->mu, s->senders), s_(std::move(s)), value_(value) {}
    bool tryTake() override {
        std::lock_guard<std::mutex> lock(s_->mu);
        if (s_->items.size() >= s_->cap) return false;
        s_->items.push_back(std::move(*value_));
        s_->receivers.notifyAll();
        return true;
    }
    std::optional<Clock::time_point> wakeAt() const override { return std::nullopt; }

  private:
    std::shared_ptr<ChanState<T>> s_;
    T* value_;
};

}  // namespace detail

template <class T>
class Chan {
  public:
    // A queue holding at most `capacity` values (at least 1).
    explicit Chan(size_t capacity)
        : s_(std::make_shared<detail::ChanState<T>>(std::max<size_t>(capacity, 1))) {}

    // Puts v in if there is room, without blocking; false (v dropped) when the queue is full.
    bool TrySend(T v) { return detail::SendCase<T>(s_, &v).tryTake(); }
    // Waits for room and puts v in; false (v dropped) when ctx ends first.
    bool Send(const Context& ctx, T v) {
        auto done = selectCase(ctx);
        detail::SendCase<T> send(s_, &v);
        detail::Case* cases[] = {&done, &send};
        return detail::selectCases(cases) == 1;
    }
    // Takes the oldest value if there is one, without blocking.
    std::optional<T> TryRecv() {
        T v{};
        if (!detail::RecvCase<T>(s_, &v).tryTake()) return std::nullopt;
        return v;
    }
    // Waits for a value and takes it; none when ctx ends first.
    std::optional<T> Recv(const Context& ctx) {
        T v{};
        if (Select(ctx, detail::RecvCase<T>(s_, &v)) != 1) return std::nullopt;
        return v;
    }
    // The number of values waiting.
    size_t Len() const {
        std::lock_guard<std::mutex> lock(s_->mu);
        return s_->items.size();
    }
    size_t Cap() const { return s_->cap; }

  private:
    template <class U>
    friend detail::RecvCase<U> selectCase(const Chan<U>& ch);
    template <class U>
    friend detail::RecvCase<U> RecvInto(const Chan<U>& ch, U& out);

    std::shared_ptr<detail::ChanState<T>> s_;
};

// As a Select source: receives one value and drops it.
template <class T>
detail::RecvCase<T> selectCase(const Chan<T>& ch) {
    return detail::RecvCase<T>(ch.s_, nullptr);
}

// A Select source that receives one value into out.
template <class T>
detail::RecvCase<T> RecvInto(const Chan<T>& ch, T& out) {
    return detail::RecvCase<T>(ch.s_, &out);
}

namespace detail {
template <class T>
RecvCase<T> selectCase(const RecvCase<T>& c) {
    return c;
}
}  // namespace detail

}  // namespace vantra::runtime
