// Which sanitizer instruments the build, for tests that cannot run under it: GCC says so with
// __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang with __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ORSO_TESTING_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORSO_TESTING_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define ORSO_TESTING_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORSO_TESTING_TSAN 1
#endif
#endif
