// Standard-error output, thresholds, the lock and the sink table.
#include <climits>
#include <cstring>

#include "test_support.h"

namespace {

TEST(LiborsologCore, StderrLineHasTimeLevelLocationAndMessage) {
    struct Case {
        int level;
        // Padded as %-5s pads it, so the four-letter names carry a trailing space.
        const char* padded;
    };
    const Case cases[] = {{ORSOLOG_TRACE, "TRACE"}, {ORSOLOG_DEBUG, "DEBUG"},
                          {ORSOLOG_INFO, "INFO "},  {ORSOLOG_WARN, "WARN "},
                          {ORSOLOG_ERROR, "ERROR"}, {ORSOLOG_FATAL, "FATAL"}};
    in_fresh_process([&] {
        for (const Case& c : cases) {
            StderrCapture err;
            auto stamps =
                stamps_around(Stamp::kClock, [&] { log_log(c.level, "x", 7, "message"); });
            EXPECT_TRUE(
                stamped(err.text(), stamps, std::string(" ") + c.padded + " x:7: message\n"))
                << "level " << c.level;
        }
    });
}

TEST(LiborsologCore, LevelStringNamesTheSixLevelsAndNothingElse) {
    const std::pair<int, const char*> cases[] = {
        {0, "TRACE"}, {1, "DEBUG"},   {2, "INFO"},    {3, "WARN"},     {4, "ERROR"},
        {5, "FATAL"}, {6, "UNKNOWN"}, {7, "UNKNOWN"}, {-1, "UNKNOWN"}, {INT_MIN, "UNKNOWN"}};
    for (const auto& [level, name] : cases) EXPECT_STREQ(log_level_string(level), name) << level;
}

TEST(LiborsologCore, StderrThresholdLeavesSinksAlone) {
    in_fresh_process([] {
        std::vector<Received> all, from_warn;
        // The stderr threshold is INFO while one sink takes everything from TRACE, showing that
        // the two filters are separate.
        log_set_level(ORSOLOG_INFO);
        ASSERT_EQ(log_add_callback(record_event, &all, ORSOLOG_TRACE), 0);
        ASSERT_EQ(log_add_callback(record_event, &from_warn, ORSOLOG_WARN), 0);
        StderrCapture err;

        log_log(ORSOLOG_DEBUG, "t.c", 1, "below");
        // DEBUG is under the stderr threshold: nothing is printed, yet the TRACE sink still
        // receives it.
        EXPECT_EQ(err.text(), "");
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].level, ORSOLOG_DEBUG);
        EXPECT_EQ(all[0].message, "below");

        log_log(ORSOLOG_INFO, "t.c", 2, "at");
        EXPECT_NE(err.text().find(" INFO  t.c:2: at\n"), std::string::npos) << err.text();
        EXPECT_TRUE(from_warn.empty());

        log_log(ORSOLOG_WARN, "t.c", 3, "warned");
        ASSERT_EQ(from_warn.size(), 1u);
        EXPECT_EQ(from_warn[0].message, "warned");
        // All three calls, DEBUG, INFO and WARN, reached the TRACE sink.
        EXPECT_EQ(all.size(), 3u);
    });
}

TEST(LiborsologCore, QuietSilencesStderrOnly) {
    in_fresh_process([] {
        std::vector<Received> got;
        ASSERT_EQ(log_add_callback(record_event, &got, ORSOLOG_TRACE), 0);
        log_set_quiet(true);
        StderrCapture err;
        log_log(ORSOLOG_FATAL, "q.c", 9, "still %s", "delivered");
        EXPECT_EQ(err.text(), "");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].message, "still delivered");

        log_set_quiet(false);
        log_log(ORSOLOG_FATAL, "q.c", 10, "loud");
        EXPECT_NE(err.text().find(" FATAL q.c:10: loud\n"), std::string::npos) << err.text();
    });
}

int lock_calls = 0;
void count_lock(bool, void*) {
    ++lock_calls;
}

TEST(LiborsologCore, LevelsOutsideTheTableDoNothingAtAll) {
    in_fresh_process([] {
        std::vector<Received> got;
        log_set_lock(count_lock, nullptr);
        // A sink minimum of INT_MIN lets every level through its own filter, so only the range
        // check in log_log can stop these calls.
        ASSERT_EQ(log_add_callback(record_event, &got, INT_MIN), 0);
        StderrCapture err;
        // Values just past each end of 0..5 and both integer extremes.
        for (int level : {6, 7, 100, INT_MAX, -1, INT_MIN}) {
            log_log(level, "o.c", 1, "ignored");
        }
        EXPECT_EQ(err.text(), "");
        EXPECT_TRUE(got.empty());
        // No lock calls shows that the range check runs before the lock is taken.
        EXPECT_EQ(lock_calls, 0);
    });
}

// One step of the lock protocol as seen from inside the lock callable or a sink.
struct Step {
    std::string what;
    void* udata;
    // Size fstat reports for descriptor 2 at this step, used to tell whether the stderr line had
    // already been written.
    size_t stderr_bytes;
};
// Global because the lock and sink callbacks are plain function pointers; their udata is kept only
// to identify who was called.
std::vector<Step> steps;

size_t stderr_bytes() {
    struct stat st {};
    fstat(2, &st);
    return static_cast<size_t>(st.st_size);
}

void record_lock(bool lock, void* udata) {
    steps.push_back({lock ? "lock" : "unlock", udata, stderr_bytes()});
}

void record_sink(log_Event* ev) {
    steps.push_back({"sink", ev->udata, stderr_bytes()});
}

TEST(LiborsologCore, LockIsHeldAroundStderrAndEverySink) {
    in_fresh_process([] {
        int lock_data = 0, sink_a = 0, sink_b = 0;
        log_set_lock(record_lock, &lock_data);
        ASSERT_EQ(log_add_callback(record_sink, &sink_a, ORSOLOG_TRACE), 0);
        ASSERT_EQ(log_add_callback(record_sink, &sink_b, ORSOLOG_TRACE), 0);
        StderrCapture err;
        log_log(ORSOLOG_INFO, "l.c", 4, "locked");

        const size_t line = err.text().size();
        ASSERT_GT(line, 0u);
        // Exactly lock, two sinks, unlock: one lock pair for the whole call, not one per consumer.
        ASSERT_EQ(steps.size(), 4u);
        const std::pair<std::string, void*> expected[] = {
            {"lock", &lock_data}, {"sink", &sink_a}, {"sink", &sink_b}, {"unlock", &lock_data}};
        for (size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(steps[i].what, expected[i].first) << i;
            EXPECT_EQ(steps[i].udata, expected[i].second) << i;
        }
        // No bytes when the lock is taken and a full line by the first sink show that the stderr
        // write happens under the lock and before any sink.
        EXPECT_EQ(steps[0].stderr_bytes, 0u) << "stderr written before the lock was taken";
        EXPECT_EQ(steps[1].stderr_bytes, line) << "stderr not written under the lock";
    });
}

std::vector<int> sink_order;
int extra_calls = 0;
void record_order(log_Event* ev) {
    sink_order.push_back(*static_cast<int*>(ev->udata));
}
void count_extra(log_Event*) {
    ++extra_calls;
}

TEST(LiborsologCore, SinkTableHolds32InRegistrationOrder) {
    in_fresh_process([] {
        int ids[32];
        std::vector<int> expected;
        for (int i = 0; i < 32; ++i) {
            ids[i] = i;
            expected.push_back(i);
            ASSERT_EQ(log_add_callback(record_order, &ids[i], ORSOLOG_TRACE), 0) << i;
        }
        // The 33rd registration fails for every sink kind, since log_add_fp and log_add_syslog
        // fill the same table through log_add_callback.
        EXPECT_EQ(log_add_callback(count_extra, nullptr, ORSOLOG_TRACE), -1);
        EXPECT_EQ(log_add_fp(stdout, ORSOLOG_TRACE), -1);
        EXPECT_EQ(log_add_syslog(ORSOLOG_TRACE), -1);

        log_set_quiet(true);
        log_log(ORSOLOG_ERROR, "s.c", 1, "fan out");
        // Sinks run in slot order, which is registration order because each new sink takes the
        // first empty slot.
        EXPECT_EQ(sink_order, expected);
        // The rejected callback was never stored, so it is never called.
        EXPECT_EQ(extra_calls, 0);
    });
}

TEST(LiborsologCore, EveryConsumerFormatsTheSameArguments) {
    in_fresh_process([] {
        std::vector<Received> first, second;
        ASSERT_EQ(log_add_callback(record_event, &first, ORSOLOG_TRACE), 0);
        ASSERT_EQ(log_add_callback(record_event, &second, ORSOLOG_TRACE), 0);
        StderrCapture err;
        const std::string want = "iface wg0 peer 7 of 12: handshake late";
        // Clock readings just before and after the call bound the time the sinks receive.
        const time_t before = time(nullptr);
        log_log(ORSOLOG_WARN, "net.c", 88, "iface %s peer %d of %d: %s", "wg0", 7, 12,
                "handshake late");
        const time_t after = time(nullptr);

        EXPECT_NE(err.text().find(" WARN  net.c:88: " + want + "\n"), std::string::npos)
            << err.text();
        // Each consumer formats from its own va_list copy; with a shared one the second consumer
        // would read arguments the first had already used up.
        for (const auto* got : {&first, &second}) {
            ASSERT_EQ(got->size(), 1u);
            const Received& ev = got->front();
            EXPECT_EQ(ev.message, want);
            EXPECT_EQ(ev.file, "net.c");
            EXPECT_EQ(ev.line, 88);
            EXPECT_EQ(ev.level, ORSOLOG_WARN);
            // udata comes back unchanged, so each record points at its own vector.
            EXPECT_EQ(ev.udata, got);
            struct tm local = ev.time;
            const time_t at = mktime(&local);  // reads it back as local time
            EXPECT_GE(at, before);
            EXPECT_LE(at, after);
        }
    });
}

}  // namespace
