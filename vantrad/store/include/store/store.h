// The daemon's shared state: named sections, each holding one immutable record.
//
//     auto h = *InitAll();
//     RuntimeConfig cfg = h.Runtime.Snapshot();                  // never blocks
//     auto [now, err] = h.Runtime.Update([](RuntimeConfig& c) {  // serialised per section
//         c.TenantID = "t1";
//         return orso::Error();
//     });
//     h.Runtime.Watch([](const RuntimeConfig& old, const RuntimeConfig& next) { ... });
//     auto [ready, err] = h.Runtime.WaitUntil(ctx, [](const RuntimeConfig& c) {
//         return !c.MacID.empty();
//     });
//
// A stored record is never changed: Update works on a copy, validates it, and replaces the
// current record as a whole, so a snapshot never waits for a writer and never sees a later
// change (holders of a snapshot own their copy). Records of
// Versioned types get Gen (old Gen + 1) and UpdatedAt stamped by Update. Every successful Update
// hands the old and the new record to each watcher of the section. Each watcher takes its
// updates in order on a task of its own that exists only while updates wait for it, so watchers
// never hold up the writer or each other, and an idle section holds no thread.
//
// A mutator or validator must not call Update, Watch or WaitUntil on its own section (it would
// wait on itself); watchers may call anything. OnStored callables run inside Update, before it
// returns: for the few steps a writer must not get ahead of (the file of desired_file.h).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orso/result.h"
#include "orso/time.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/select.h"
#include "runtime/work_queue.h"

namespace vantra::store {

// Gen and UpdatedAt of the records whose Update stamps them (RuntimeConfig, PlanState,
// ObservedState derive from it).
struct Versioned {
    std::uint64_t Gen = 0;
    orso::Time UpdatedAt;

    std::uint64_t GetGen() const { return Gen; }
    void SetGen(std::uint64_t gen) { Gen = gen; }
    void SetUpdatedAt(orso::Time at) { UpdatedAt = at; }

    bool operator==(const Versioned&) const = default;
};

// Checks a candidate record before Update stores it.
template <class T>
using Validator = std::function<orso::Error(const T&)>;
// Told of each successful Update with the old and the new record.
template <class T>
using Watcher = std::function<void(const T& old, const T& next)>;

// "section already exists: <key>"
orso::Error ErrSectionExists(const std::string& key);

namespace detail {

struct anySection {
    virtual ~anySection() = default;
};

// The current record of a section. The lock covers the copy of the pointer only, so a reader
// never waits for a writer's mutator or validator. (libstdc++ 12's std::atomic<std::shared_ptr>
// releases its internal lock in load() with relaxed ordering, a race ThreadSanitizer reports.)
template <class T>
class CurrentRecord {
  public:
    using Ptr = std::shared_ptr<const T>;
    explicit CurrentRecord(Ptr p) : p_(std::move(p)) {}
    Ptr load() const {
        std::lock_guard<std::mutex> lock(mu_);
        return p_;
    }
    void store(Ptr p) {
        std::lock_guard<std::mutex> lock(mu_);
        p_.swap(p);
    }

  private:
    mutable std::mutex mu_;
    Ptr p_;
};

template <class T>
struct Section final : anySection {
    using Ptr = std::shared_ptr<const T>;
    explicit Section(T initial) : cur(std::make_shared<const T>(std::move(initial))) {}

    std::mutex mu;  // serialises writers and watcher registration
    CurrentRecord<T> cur;
    std::uint64_t updates = 0;  // successful updates so far, under mu
    // Called with the number of the update (1 for the first), the old and the new record, on
    // the watcher's own queue.
    struct Watching {
        std::function<void(std::uint64_t n, const Ptr& old, const Ptr& next)> fn;
        runtime::WorkQueue queue{1};
    };
    std::vector<Watching> watchers;                          // under mu
    std::vector<std::function<void(const T& next)>> stored;  // under mu
};

// Queues call for a watcher; a call that cannot be queued is logged.
void startWatcher(const std::string& key, runtime::WorkQueue& queue, std::function<void()> call);

}  // namespace detail

class Store;
template <class T>
class Handle;

// Adds the section key holding initial (neither validated nor stamped), with an optional
// validator for its updates. A key that is taken gives ErrSectionExists.
template <class T>
orso::Result<Handle<T>> Register(Store& s, std::string key, T initial,
                                 std::type_identity_t<Validator<T>> validate = nullptr);

// The typed view of one section; copies share the section.
template <class T>
class Handle {
  public:
    // A handle of no section.
    Handle() = default;
    explicit operator bool() const { return sec_ != nullptr; }
    const std::string& Key() const { return key_; }

    // The current record. Never waits for a writer.
    T Snapshot() const {
        auto cur = sec_->cur.load();
        return cur ? *cur : T{};
    }
    // The current record itself, shared instead of copied: for readers of a large record (the
    // network). Stored records never change, so it stays as it was. Never waits for a writer.
    std::shared_ptr<const T> Current() const { return sec_->cur.load(); }

    // Read-modify-write: calls mutate (orso::Error(T&)) on a copy of the current record, then the
    // validator, stamps Versioned records and stores the copy. Returns the record now current
    // and the mutator's or validator's error (the section then keeps its record and no watcher
    // is told).
    template <class F>
    requires std::is_invocable_r_v<orso::Error, F&, T&>
    [[nodiscard]] std::pair<T, orso::Error> Update(F&& mutate) const {
        std::lock_guard<std::mutex> lock(sec_->mu);
        auto old = sec_->cur.load();
        T next = *old;
        if (auto err = mutate(next)) return {*old, err};
        if (validate_) {
            if (auto err = validate_(next)) return {*old, err};
        }
        if constexpr (std::derived_from<T, Versioned>) {
            next.SetGen(old->GetGen() + 1);
            next.SetUpdatedAt(orso::Time::now());
        }
        auto stored = std::make_shared<const T>(std::move(next));
        sec_->cur.store(stored);
        for (const auto& fn : sec_->stored) fn(*stored);
        const std::uint64_t n = ++sec_->updates;
        for (auto& w : sec_->watchers) {
            detail::startWatcher(key_, w.queue, [fn = w.fn, n, old, stored] { fn(n, old, stored); });
        }
        return {*stored, {}};
    }

    // Adds a watcher for every later successful Update; it is never removed.
    void Watch(Watcher<T> fn) const {
        std::lock_guard<std::mutex> lock(sec_->mu);
        sec_->watchers.push_back({[fn = std::move(fn)](std::uint64_t, const Ptr& old,
                                                       const Ptr& next) { fn(*old, *next); }});
    }

    // Calls fn with the new record in every later successful Update, after the record is stored
    // and before Update returns, under the section's lock: the writer waits for fn, so that what
    // fn does is done before the writer acts on its update. fn must not call Update, Watch,
    // WaitUntil or OnStored of this section. Never removed.
    void OnStored(std::function<void(const T&)> fn) const {
        std::lock_guard<std::mutex> lock(sec_->mu);
        sec_->stored.push_back(std::move(fn));
    }

    // Returns the first record for which pred holds: the current one, or the first stored
    // later (in the order of the updates, whatever order their watcher tasks run in). When done
    // ends first: the current record and "wait canceled". pred is never called after WaitUntil
    // has returned.
    std::pair<T, orso::Error> WaitUntil(const runtime::Context& done,
                                        std::function<bool(const T&)> pred) const {
        auto w = std::make_shared<Wait>();
        {
            std::lock_guard<std::mutex> lock(sec_->mu);
            auto cur = sec_->cur.load();
            if (pred(*cur)) return {*cur, {}};
            w->pred = std::move(pred);
            w->nextUpdate = sec_->updates + 1;
            sec_->watchers.push_back({[w](std::uint64_t n, const Ptr&, const Ptr& next) {
                std::lock_guard<std::mutex> l(w->mu);
                if (w->finished) return;
                w->arrived.emplace(n, next);
                // Records are checked in update order; a later one waits for the earlier ones.
                for (auto it = w->arrived.begin();
                     it != w->arrived.end() && it->first == w->nextUpdate;
                     it = w->arrived.erase(it), ++w->nextUpdate) {
                    if (w->pred(*it->second)) {
                        w->result = it->second;
                        w->finish();
                        w->completed.TrySend({});
                        return;
                    }
                }
            }});
        }
        const bool completed = runtime::Select(w->completed, done) == 0;
        std::lock_guard<std::mutex> l(w->mu);
        w->finish();
        if (completed) return {*w->result, {}};
        return {Snapshot(), orso::Error("wait canceled")};
    }

  private:
    using Ptr = typename detail::Section<T>::Ptr;

    // One WaitUntil, shared with the watcher it leaves behind.
    struct Wait {
        std::mutex mu;
        bool finished = false;
        std::function<bool(const T&)> pred;
        std::uint64_t nextUpdate = 0;          // the update whose record is checked next
        std::map<std::uint64_t, Ptr> arrived;  // records of later updates, not yet checked
        Ptr result;
        runtime::Chan<std::monostate> completed{1};

        // Ends the wait and lets go of what pred and the records hold.
        void finish() {
            finished = true;
            pred = nullptr;
            arrived.clear();
        }
    };

    template <class U>
    friend orso::Result<Handle<U>> Register(Store& s, std::string key, U initial,
                                            std::type_identity_t<Validator<U>> validate);

    std::string key_;
    std::shared_ptr<detail::Section<T>> sec_;
    Validator<T> validate_;
};

// The sections by key. Sections are added by Register and never removed.
class Store {
  public:
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

  private:
    template <class U>
    friend orso::Result<Handle<U>> Register(Store& s, std::string key, U initial,
                                            std::type_identity_t<Validator<U>> validate);
    orso::Error add(const std::string& key, std::shared_ptr<detail::anySection> sec);

    std::mutex mu_;
    std::map<std::string, std::shared_ptr<detail::anySection>> sections_;
};

// A store without sections.
std::shared_ptr<Store> NewStore();

template <class T>
orso::Result<Handle<T>> Register(Store& s, std::string key, T initial,
                                 std::type_identity_t<Validator<T>> validate) {
    auto sec = std::make_shared<detail::Section<T>>(std::move(initial));
    if (auto err = s.add(key, sec)) return err;
    Handle<T> h;
    h.key_ = std::move(key);
    h.sec_ = std::move(sec);
    h.validate_ = std::move(validate);
    return h;
}

}  // namespace vantra::store
