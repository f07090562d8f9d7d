/*
 * Checks that InitAll registers the five keys with default records, and that only the first two
 * sections reject candidates through validators, while "running" stores the same bad spec.
 */
#include "store/init.h"

#include <gtest/gtest.h>

namespace vantra::store {
namespace {

TEST(InitAll, FiveSectionsWithTheirInitialRecords) {
    auto hMade = InitAll();
    ASSERT_TRUE(hMade) << hMade.error().message();
    auto& h = *hMade;
    ASSERT_TRUE(h.Store);
    EXPECT_EQ(h.Runtime.Key(), "runtime");
    EXPECT_EQ(h.Desired.Key(), "desired");
    EXPECT_EQ(h.Running.Key(), "running");
    EXPECT_EQ(h.Plan.Key(), "plan");
    EXPECT_EQ(h.Observed.Key(), "observed");
    EXPECT_EQ(h.Runtime.Snapshot(), RuntimeConfig());
    EXPECT_EQ(h.Desired.Snapshot(), DesiredState());
    EXPECT_EQ(h.Running.Snapshot(), RunningState());
    EXPECT_EQ(h.Plan.Snapshot(), PlanState());
    EXPECT_EQ(h.Observed.Snapshot(), ObservedState());

    // The keys are taken in this store.
    auto again = Register<RuntimeConfig>(*h.Store, "runtime", {});
    // Register fails on the duplicate key before any handle exists, so only the error is
    // inspected.
    EXPECT_EQ(again.error().message(), "section already exists: runtime");
}

// The validators are attached to "runtime" and "desired" only.
TEST(InitAll, ValidatesRuntimeAndDesired) {
    auto hMade = InitAll();
    ASSERT_TRUE(hMade) << hMade.error().message();
    auto& h = *hMade;

    auto [cfg, rtErr] = h.Runtime.Update([](RuntimeConfig& c) {
        c.SioURL = "https://ctl.example:84x3/";
        return orso::Error();
    });
    EXPECT_EQ(rtErr.message(), "invalid sio_url");
    // A rejected Update returns the record still current, whose Gen is the initial 0 rather than a
    // stamped 1.
    EXPECT_EQ(cfg.Gen, 0u);

    // A generic lambda, so one mutator serves both DesiredState and RunningState, which share the
    // NetworkState layout.
    auto badSpec = [](auto& state) {
        state.Networks.Interfaces["wg0"].Name = "wg0";  // no private key
        return orso::Error();
    };
    EXPECT_EQ(h.Desired.Update(badSpec).second.message(), "private_key required");
    EXPECT_TRUE(h.Desired.Snapshot().Networks.Interfaces.empty());
    // The same spec passes on "running", which has no validator, and is stored with its one
    // interface.
    EXPECT_FALSE(h.Running.Update(badSpec).second);
    EXPECT_EQ(h.Running.Snapshot().Networks.Interfaces.size(), 1u);
}

}  // namespace
}  // namespace vantra::store
