// sanitizers.h: TOLM_TEST_TSAN is defined in a ThreadSanitizer build (GCC or clang), for the
// tests that cannot run under it.
#ifndef TOLM_TESTS_SANITIZERS_H_
#define TOLM_TESTS_SANITIZERS_H_

#if defined(__SANITIZE_THREAD__)
#define TOLM_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOLM_TEST_TSAN 1
#endif
#endif

#endif  // TOLM_TESTS_SANITIZERS_H_
