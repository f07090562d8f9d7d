/*
 * Tests what the section store promises: registration rejects taken keys, snapshots and Current
 * neither see nor wait for later writes, Update stamps only Versioned records and leaves no trace
 * when it fails, watchers run on their own tasks in update order, OnStored runs inside Update, and
 * WaitUntil completes with the first satisfying record or ends on cancellation. Channels hold
 * writers and watchers at known points, and short sleeps only give an unwanted call room to show.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/timer.h"
#include "store/records.h"

namespace vantra::store {
namespace {

using namespace std::chrono_literals;
using runtime::Background;
using runtime::Chan;

const orso::Error kNoError;

// On failure the test is marked failed and a handle of no section is returned, which must not be
// used after that.
template <class T>
Handle<T> mustRegister(Store& s, const std::string& key, T initial = {},
                       Validator<T> validate = nullptr) {
    auto h = Register<T>(s, key, std::move(initial), std::move(validate));
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : Handle<T>();
}

// A mutator that only sets the MAC address.
auto setMac(std::string mac) {
    // Captures mac by value, so the mutator outlives the setMac call that made it.
    return [mac](RuntimeConfig& c) {
        c.MacID = mac;
        return orso::Error();
    };
}

TEST(Store, RegisterTwiceNamesTheKey) {
    Store s;
    mustRegister<RuntimeConfig>(s, "runtime");
    // The type differs from the first registration; the key alone decides the clash.
    auto h = Register<ObservedState>(s, "runtime", {});
    EXPECT_EQ(h.error().message(), "section already exists: runtime");
    EXPECT_FALSE(h);
}

TEST(Store, InitialRecordIsNeitherValidatedNorStamped) {
    Store s;
    RuntimeConfig initial;
    initial.SioURL = "\x01";
    initial.Gen = 7;
    // The validator rejects everything, yet the initial record is stored as given, Gen 7 included.
    auto h = mustRegister<RuntimeConfig>(s, "runtime", initial,
                                         [](const RuntimeConfig&) { return orso::Error("no"); });
    EXPECT_EQ(h.Snapshot(), initial);
}

TEST(Store, SnapshotTakenBeforeAnUpdateNeverSeesIt) {
    Store s;
    auto h = mustRegister<ObservedState>(s, "observed");
    // A copy taken before the Update; the write replaces the stored record rather than changing
    // it, so this copy stays empty.
    const ObservedState before = h.Snapshot();
    auto [now, err] = h.Update([](ObservedState& o) {
        o.Interfaces["wg0"].IfName = "wg0";
        return orso::Error();
    });
    ASSERT_FALSE(err);
    EXPECT_TRUE(before.Interfaces.empty());
    EXPECT_EQ(h.Snapshot().Interfaces.at("wg0").IfName, "wg0");
    EXPECT_EQ(now, h.Snapshot());
}

TEST(Store, CurrentSharesTheRecordUntilAnUpdateReplacesIt) {
    Store s;
    auto h = mustRegister<ObservedState>(s, "observed");
    const auto before = h.Current();
    // Current hands out the shared stored pointer, so two calls compare equal until an Update
    // stores a new one.
    EXPECT_EQ(h.Current(), before);  // the same record, not a copy
    auto [now, err] = h.Update([](ObservedState& o) {
        o.Interfaces["wg0"].IfName = "wg0";
        return orso::Error();
    });
    ASSERT_FALSE(err);
    // The old pointer still holds the old record after the update, because stored records are
    // never changed.
    EXPECT_TRUE(before->Interfaces.empty());
    EXPECT_NE(h.Current(), before);
    EXPECT_EQ(*h.Current(), now);
}

TEST(Store, VersionedRecordsGetGenAndTimeStamped) {
    Store s;
    auto h = mustRegister<RuntimeConfig>(s, "runtime");
    std::vector<RuntimeConfig> seen;
    for (int i = 0; i < 3; ++i) {
        auto [now, err] = h.Update([](RuntimeConfig& c) {
            // Stamping happens after the mutator, so this 100 is replaced by old Gen + 1, giving
            // 1, 2 and 3 over the three updates.
            c.Gen = 100;  // overwritten by the store
            return orso::Error();
        });
        ASSERT_FALSE(err);
        seen.push_back(now);
    }
    EXPECT_EQ(seen[0].Gen, 1u);
    EXPECT_EQ(seen[1].Gen, 2u);
    EXPECT_EQ(seen[2].Gen, 3u);
    EXPECT_FALSE(seen[0].UpdatedAt.is_zero());
    // UpdatedAt is taken from the clock at each stamp, and successive updates must show strictly
    // later times.
    EXPECT_LT(seen[0].UpdatedAt, seen[1].UpdatedAt);
    EXPECT_LT(seen[1].UpdatedAt, seen[2].UpdatedAt);
    EXPECT_EQ(h.Snapshot().Gen, 3u);
}

TEST(Store, UnversionedRecordsKeepWhatTheWriterSet) {
    Store s;
    // DesiredState is not Versioned, so Update carries Gen and UpdatedAt over from the old record
    // and leaves them to the writer.
    auto h = mustRegister<DesiredState>(s, "desired");
    const orso::Time at(orso::SysTime(std::chrono::seconds(1700000000)), 3600s);
    auto [now, err] = h.Update([&](DesiredState& d) {
        d.Gen = 42;
        d.UpdatedAt = at;
        return orso::Error();
    });
    ASSERT_FALSE(err);
    EXPECT_EQ(now.Gen, 42u);
    EXPECT_EQ(now.UpdatedAt, at);
    // The time keeps its one-hour offset, not only the instant.
    EXPECT_EQ(now.UpdatedAt.utc_offset(), 3600s);

    // A later update that leaves them alone does not move them either.
    std::tie(now, err) = h.Update([](DesiredState& d) {
        d.Networks.Interfaces["wg0"].Name = "wg0";
        return orso::Error();
    });
    ASSERT_FALSE(err);
    EXPECT_EQ(now.Gen, 42u);
    EXPECT_EQ(now.UpdatedAt, at);
}

// Failed updates (mutator or validator) leave no trace: same record, same Gen, no watcher call.
TEST(Store, FailedUpdatesLeaveTheRecordAndTellNoWatcher) {
    Store s;
    // The validator rejects only TenantID "bad", so the first setMac update passes and becomes the
    // baseline with Gen 1.
    auto h = mustRegister<RuntimeConfig>(s, "runtime", {}, [](const RuntimeConfig& c) {
        return c.TenantID == "bad" ? orso::Error("tenant rejected") : orso::Error();
    });
    std::atomic<int> calls{0};
    h.Watch([&calls](const RuntimeConfig&, const RuntimeConfig&) { ++calls; });
    ASSERT_FALSE(h.Update(setMac("aa")).second);
    const RuntimeConfig good = h.Snapshot();

    struct Case {
        const char* name;
        std::function<orso::Error(RuntimeConfig&)> mutate;
        const char* want;
    };
    const Case cases[] = {
        {"validator",
         [](RuntimeConfig& c) {
             c.TenantID = "bad";
             return orso::Error();
         },
         "tenant rejected"},
        {"mutator",
         [](RuntimeConfig& c) {
             c.MacID = "bb";
             return orso::Error("boom");
         },
         "boom"},
    };
    for (const auto& c : cases) {
        auto [now, err] = h.Update(c.mutate);
        EXPECT_EQ(err.message(), c.want) << c.name;
        // A failed Update returns the record still current, the one from the good update.
        EXPECT_EQ(now, good) << c.name;
        EXPECT_EQ(h.Snapshot(), good) << c.name;
        EXPECT_EQ(h.Snapshot().Gen, 1u) << c.name;
    }
    std::this_thread::sleep_for(50ms);  // room for a wrongly started watcher to show
    // Only the good update reached the watcher: one call.
    EXPECT_EQ(calls.load(), 1);
}

TEST(Store, MutatorErrorIsReturnedUnchanged) {
    Store s;
    auto h = mustRegister<PlanState>(s, "plan");
    const orso::Error sentinel("plan full");
    auto [now, err] = h.Update([&](PlanState&) { return sentinel; });
    // The mutator's error object is passed through as it is, not wrapped.
    EXPECT_TRUE(err.is(sentinel));
}

// Each watcher runs as a task of its own: the writer returns while a watcher still runs, and a
// second watcher is not held up by the first.
TEST(Store, WatchersRunAsTasksWithOldAndNew) {
    Store s;
    auto h = mustRegister<RuntimeConfig>(s, "runtime");
    Chan<std::monostate> release(1);
    Chan<std::pair<std::string, std::string>> first(4), second(4);
    // This watcher blocks until release is sent, so it cannot report before the writer and the
    // second watcher have gone on.
    h.Watch([=](const RuntimeConfig& old, const RuntimeConfig& next) mutable {
        release.Recv(Background());
        first.TrySend({old.MacID, next.MacID});
    });
    h.Watch([=](const RuntimeConfig& old, const RuntimeConfig& next) mutable {
        second.TrySend({old.MacID, next.MacID});
    });
    ASSERT_FALSE(h.Update(setMac("aa")).second);  // returns although the first watcher waits

    auto [ctx, cancel] = runtime::WithTimeout(Background(), 5s);
    auto got = second.Recv(ctx);
    ASSERT_TRUE(got);
    // The old record had no MAC and the new one has "aa": each watcher gets both.
    EXPECT_EQ(*got, std::make_pair(std::string(), std::string("aa")));
    // The first watcher is still blocked, so its channel is empty while the second has already
    // reported.
    EXPECT_EQ(first.Len(), 0u);

    release.TrySend({});
    got = first.Recv(ctx);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::make_pair(std::string(), std::string("aa")));
    cancel();
}

// A watcher takes the updates one after another, in the order they were stored, also while
// another watcher of the section is held up.
TEST(Store, EachWatcherTakesTheUpdatesInOrder) {
    Store s;
    auto h = mustRegister<RuntimeConfig>(s, "runtime");
    Chan<std::monostate> release(1);
    Chan<std::pair<std::string, std::string>> seen(64);
    // This watcher blocks once per update and holds up only its own queue: the second watcher
    // still gets all 50 updates, in order.
    h.Watch([=](const RuntimeConfig&, const RuntimeConfig&) mutable { release.Recv(Background()); });
    h.Watch([=](const RuntimeConfig& old, const RuntimeConfig& next) mutable {
        seen.TrySend({old.MacID, next.MacID});
    });
    // The seen channel holds 64 entries, enough for all 50 updates without a TrySend being
    // dropped.
    for (int i = 1; i <= 50; ++i) ASSERT_FALSE(h.Update(setMac(std::to_string(i))).second);

    auto [ctx, cancel] = runtime::WithTimeout(Background(), 5s);
    for (int i = 1; i <= 50; ++i) {
        auto got = seen.Recv(ctx);
        ASSERT_TRUE(got) << "update " << i << " never came";
        // Each call sees the previous update's MAC as old: ("", "1"), ("1", "2") and so on up to
        // ("49", "50").
        EXPECT_EQ(*got, std::make_pair(i == 1 ? std::string() : std::to_string(i - 1),
                                       std::to_string(i)));
    }
    // Unblocks the first watcher once per queued update, so its task can drain.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(release.Send(ctx, {}));
    cancel();
}

TEST(Store, WatchIsNotCalledForTheCurrentRecord) {
    Store s;
    auto h = mustRegister<RuntimeConfig>(s, "runtime");
    ASSERT_FALSE(h.Update(setMac("aa")).second);
    Chan<std::string> calls(4);
    // Registered after the "aa" update, so it is told only of "bb"; Watch makes no call for the
    // record already current.
    h.Watch([=](const RuntimeConfig&, const RuntimeConfig& next) mutable {
        calls.TrySend(next.MacID);
    });
    ASSERT_FALSE(h.Update(setMac("bb")).second);
    auto [ctx, cancel] = runtime::WithTimeout(Background(), 5s);
    EXPECT_EQ(calls.Recv(ctx), "bb");
    // Gives a wrong extra call time to arrive before checking that none did.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.Len(), 0u);
    cancel();
}

// OnStored runs in the writer's Update, with the record already current, and only for updates
// that store one.
TEST(Store, OnStoredRunsBeforeUpdateReturns) {
    Store s;
    auto h = mustRegister<RuntimeConfig>(s, "runtime", {}, [](const RuntimeConfig& c) {
        return c.MacID == "bad" ? orso::Error("rejected") : orso::Error();
    });
    ASSERT_FALSE(h.Update(setMac("before")).second);
    std::vector<std::pair<std::string, std::string>> seen;  // (record, current then)
    // The callback reads Current from inside Update; it may, because Current takes only the record
    // pointer's lock, not the section's lock that Update holds.
    h.OnStored(
        [&](const RuntimeConfig& next) { seen.emplace_back(next.MacID, h.Current()->MacID); });

    ASSERT_FALSE(h.Update(setMac("aa")).second);
    // The record passed in is already current when the callback runs.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"aa", "aa"}}));
    // Rejected by the validator and by the mutator: neither adds to seen, since OnStored runs only
    // after a record is stored.
    EXPECT_TRUE(h.Update(setMac("bad")).second);
    EXPECT_TRUE(h.Update([](RuntimeConfig&) { return orso::Error("boom"); }).second);
    ASSERT_FALSE(h.Update(setMac("bb")).second);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"aa", "aa"}, {"bb", "bb"}}));
}

TEST(Store, SnapshotDoesNotWaitForAWriter) {
    Store s;
    auto h = mustRegister<RuntimeConfig>(s, "runtime");
    Chan<std::monostate> inMutator(1), release(1);
    // The writer blocks inside its mutator while holding the section lock.
    std::thread writer([&] {
        EXPECT_FALSE(h.Update([&](RuntimeConfig& c) {
            inMutator.TrySend({});
            release.Recv(Background());
            c.MacID = "aa";
            return orso::Error();
        }).second);
    });
    inMutator.Recv(Background());
    EXPECT_EQ(h.Snapshot().MacID, "");  // the writer holds the section, the reader goes on
    release.TrySend({});
    writer.join();
    EXPECT_EQ(h.Snapshot().MacID, "aa");
}

TEST(Store, ConcurrentWritersAreSerialised) {
    Store s;
    auto h = mustRegister<ObservedState>(s, "observed");
    constexpr int kWriters = 8, kEach = 50;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&h, w] {
            for (int i = 0; i < kEach; ++i) {
                EXPECT_FALSE(h.Update([&](ObservedState& o) {
                    // Read-modify-write of one shared entry: lost updates would show in the sum.
                    o.Interfaces["all"].TableID += 1;
                    // A distinct key per write, so the final map size counts every stored update:
                    // 8 times 50 = 400, plus the shared "all" entry = 401.
                    o.Interfaces["w" + std::to_string(w) + "-" + std::to_string(i)];
                    return orso::Error();
                }).second);
                // Readers interleave with the writers to exercise Snapshot under contention.
                h.Snapshot();
            }
        });
    }
    for (auto& t : writers) t.join();
    const auto last = h.Snapshot();
    // Gen reaches exactly 400: each of the 400 updates stamped old Gen + 1, and no two of them
    // read the same Gen.
    EXPECT_EQ(last.Gen, static_cast<std::uint64_t>(kWriters * kEach));
    EXPECT_EQ(last.Interfaces.at("all").TableID, kWriters * kEach);
    EXPECT_EQ(last.Interfaces.size(), static_cast<size_t>(kWriters * kEach + 1));
}

TEST(Store, SectionsAreIndependent) {
    Store s;
    auto a = mustRegister<RuntimeConfig>(s, "a");
    auto b = mustRegister<RuntimeConfig>(s, "b");
    Chan<std::monostate> inMutator(1), release(1);
    std::thread writer([&] {
        // Holds the lock of section "a" only; "b" has a mutex of its own.
        EXPECT_FALSE(a.Update([&](RuntimeConfig&) {
            inMutator.TrySend({});
            release.Recv(Background());
            return orso::Error();
        }).second);
    });
    inMutator.Recv(Background());
    EXPECT_FALSE(b.Update(setMac("bb")).second);  // not held up by the writer of "a"
    release.TrySend({});
    writer.join();
    // The one update of b was stamped Gen 1 while a was still being written.
    EXPECT_EQ(b.Snapshot().Gen, 1u);
}

TEST(WaitUntil, ReturnsAtOnceWhenThePredicateHolds) {
    Store s;
    auto h = mustRegister<RuntimeConfig>(s, "runtime");
    ASSERT_FALSE(h.Update(setMac("aa")).second);
    auto [ctx, cancel] = runtime::WithCancel(Background());
    cancel();  // even an ended context does not matter then
    // Shared, so that a watcher left behind could still bump the counter after WaitUntil returns.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto [cfg, err] = h.WaitUntil(ctx, [calls](const RuntimeConfig& c) {
        ++*calls;
        return !c.MacID.empty();
    });
    EXPECT_FALSE(err);
    EXPECT_EQ(cfg.MacID, "aa");

    // No watcher was left behind to look at later records.
    ASSERT_FALSE(h.Update(setMac("bb")).second);
    std::this_thread::sleep_for(30ms);
    // One call only: WaitUntil returned before registering a watcher, so the "bb" update calls no
    // predicate.
    EXPECT_EQ(calls->load(), 1);
}

// Two updates that both satisfy the predicate: the wait completes once, with the first.
TEST(WaitUntil, CompletesWithTheFirstSatisfyingRecord) {
    Store s;
    auto h = mustRegister<RuntimeConfig>(s, "runtime");
    Chan<std::monostate> checked(1);
    std::atomic<int> calls{0};
    std::pair<RuntimeConfig, orso::Error> result;
    std::thread waiter([&] {
        result = h.WaitUntil(Background(), [&](const RuntimeConfig& c) {
            // Only the first call signals; later calls come from the watcher task.
            if (calls++ == 0) checked.TrySend({});
            return !c.MacID.empty();
        });
    });
    // The first check runs under the section lock, which the wait holds until its watcher is
    // in place, so both updates below reach the watcher.
    checked.Recv(Background());
    ASSERT_FALSE(h.Update(setMac("first")).second);
    ASSERT_FALSE(h.Update(setMac("second")).second);
    waiter.join();
    EXPECT_FALSE(result.second);
    EXPECT_EQ(result.first.MacID, "first");
    // Gen 1 shows the wait took the record of the first update, not the second, which also
    // satisfied the predicate.
    EXPECT_EQ(result.first.Gen, 1u);
}

TEST(WaitUntil, EndsWithTheCurrentRecordWhenCancelled) {
    struct Case {
        const char* name;
        bool deadline;
    };
    for (const Case c : {Case{"cancel", false}, Case{"deadline", true}}) {
        Store s;
        auto h = mustRegister<RuntimeConfig>(s, "runtime");
        ASSERT_FALSE(h.Update(setMac("aa")).second);
        // Both ways of ending the context: a deadline inside the context, or an explicit cancel
        // from another thread after 50 ms.
        auto [ctx, cancel] = c.deadline ? runtime::WithTimeout(Background(), 50ms)
                                        : runtime::WithCancel(Background());
        std::thread canceller;
        if (!c.deadline) {
            canceller = std::thread([cancel = cancel] {
                std::this_thread::sleep_for(50ms);
                cancel();
            });
        }
        std::atomic<int> calls{0};
        const auto start = runtime::Clock::now();
        auto [cfg, err] = h.WaitUntil(ctx, [&](const RuntimeConfig& cur) {
            ++calls;
            return cur.TenantID == "never";
        });
        // 40 ms rather than 50 allows some timing slack while still showing that WaitUntil
        // actually waited.
        EXPECT_GE(runtime::Clock::now() - start, 40ms) << c.name;
        EXPECT_EQ(err.message(), "wait canceled") << c.name;
        // On cancellation the record returned is the current one, from the "aa" update.
        EXPECT_EQ(cfg.MacID, "aa") << c.name;
        if (canceller.joinable()) canceller.join();

        // The watcher left behind no longer calls the predicate.
        const int before = calls.load();
        ASSERT_FALSE(h.Update(setMac("bb")).second);
        std::this_thread::sleep_for(30ms);
        // finish cleared the predicate, so the watcher that stays registered returns early without
        // calling it.
        EXPECT_EQ(calls.load(), before) << c.name;
        // Also releases the deadline context; in the cancel case the canceller has already called
        // it.
        cancel();
    }
}

}  // namespace
}  // namespace vantra::store
