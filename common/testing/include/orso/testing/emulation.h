// Tests under a user-mode emulator: the mipsel cross build runs its tests under qemu-user (ctest
// passes the emulator's name in ORSO_TEST_EMULATOR). Such an emulator runs one program of the
// emulated architecture at a time and translates only some system interfaces: a test that needs
// what it cannot give (starting another program of the test's architecture, such as a death
// test's re-execution of the test binary; generic netlink or netfilter sockets; raw sockets)
// skips there with ORSO_SKIP_UNDER_EMULATOR, which the test script counts as a skip.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace orso::testing {

// The emulator the tests run under, or nullptr when they run natively.
inline const char* user_emulator() {
    const char* name = std::getenv("ORSO_TEST_EMULATOR");
    return name != nullptr && *name != '\0' ? name : nullptr;
}

}  // namespace orso::testing

// Skips the test under a user-mode emulator; `need` says what the emulator cannot do.
#define ORSO_SKIP_UNDER_EMULATOR(need)                                                        \
    do {                                                                                      \
        if (const char* orso_emulator = ::orso::testing::user_emulator())                     \
            GTEST_SKIP() << (need) << ": not under the user-mode emulator " << orso_emulator; \
    } while (0)
