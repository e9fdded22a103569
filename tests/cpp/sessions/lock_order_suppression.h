// lock_order_suppression.h: the ThreadSanitizer suppression of the session tests. Include it
// from the one source file of a test executable that opens sessions.
//
// session_new takes the session tables' read lock before the session store, session_accept and
// session_validate take it after the memos mutex: the two orders of the lock block in
// verdict_tables.h. They cannot deadlock because every caller holds the interpreter lock from
// start to end, so no two of them run at once. These tests have no interpreter (where they use
// threads, they open their sessions before the threads start), so ThreadSanitizer's
// lock-order report for that pair is expected here. The runtime looks the hook up by name, so
// it must be visible despite the hidden default.
#ifndef TOLM_TESTS_CPP_SESSIONS_LOCK_ORDER_SUPPRESSION_H_
#define TOLM_TESTS_CPP_SESSIONS_LOCK_ORDER_SUPPRESSION_H_

extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "deadlock:tolm::session_new\n";
}

#endif  // TOLM_TESTS_CPP_SESSIONS_LOCK_ORDER_SUPPRESSION_H_
