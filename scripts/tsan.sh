#!/usr/bin/env bash
# Optional ThreadSanitizer run: builds, in build/tsan, only the tests whose
# code runs on several threads at once, and runs those tests.
#
#   scripts/tsan.sh            configure, build and run
#   scripts/tsan.sh -V         extra arguments go to ctest
#   JOBS=4 scripts/tsan.sh     builds with 4 jobs at most (default: every core)
#
# What it runs:
#  - engine/storage: lock_test's Lock.* (readers, writers and upgrades
#    on threads of one process, and against a killed process) and
#    database_test's Sharing.* (an open on a second thread waiting for
#    another process's write lock), and transaction_test's Deferred.* (a
#    deferred commit finished by the database's flusher thread while the
#    caller reads on);
#  - engine/exec: select_test's parallel scan (worker threads of one select);
#  - net: socket_test (cancel_accept and peer closes from another thread),
#    queuemanager_test and wwwservice_test (the accept loop, the worker pool,
#    stop and interrupt) and httpapi_test (the request boundary read by the
#    accept loop and the workers);
#  - app/web: pages_test (the pages served by the worker pool, simultaneous
#    insertions and visits), limits_test's WebLimits.* (the insertion limiter
#    shared by the workers) and directory_test (the second front and its
#    search cache, served by the worker pool);
#  - tools: firmbook_web_test (the headless server, itself built with
#    ThreadSanitizer, under sixteen concurrent clients; its own reports come
#    out on its stderr, and it then exits with 66 instead of 0).
# The Qt window tests are left out: Qt's libraries are not instrumented, so
# the runtime cannot see the locking inside them and would report noise.
#
# Not run either: the death tests (EXPECT_EXIT: the *DeathTest suites,
# Faults.*, ErrorHandler.*) and the crash tests (Crash.*). They start no
# thread, so the runtime has nothing to check there; and they fork the test
# process, which ThreadSanitizer supports only while no other thread runs (a
# child forked beside running threads that then starts one of its own is
# killed, die_after_fork), a promise those tests do not make. The -E pattern
# keeps them out should -R ever take them in. The Lock.* tests that fork do so
# before they start any thread, but for one: FileGrownByAnotherProcess forks
# after a commit, which has started the database's prefaulter thread, and
# its child's database starts one of its own (the runtime cannot follow
# that: "dup thread with used id"); its code runs on one thread, and it is
# left out too.
#
# Reading a report: "WARNING: ThreadSanitizer: data race" is followed by two
# stacks, the access that was caught ("Write of size 4 at ... by thread T2")
# and the earlier conflicting one ("Previous read ... by main thread"); both
# touched the same bytes and no lock, atomic or thread start/join orders them.
# "Location is ..." names the object (a global, a heap block with the stack
# that allocated it), "Mutex M1 ... created at" lists the locks each thread
# held, and "Thread T2 ... created at" tells where each thread was started.
# The last line, "SUMMARY: ThreadSanitizer: data race file:line in function",
# names the first frame of the caught access. halt_on_error ends the test at
# the first report (ctest shows it as failed, the report in its output);
# second_deadlock_stack adds the second acquisition stack to lock-order-
# inversion reports. Known false reports are suppressed through
# build/tsan/tsan.supp, written below with the reason for each line. A
# TSAN_OPTIONS in the environment comes after the script's own options and
# wins: TSAN_OPTIONS=halt_on_error=0 scripts/tsan.sh shows every report of a
# run instead of the first of each test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

build="$root/build/tsan"
# Debug keeps -O1 from the flags (Release types would add -O2 or -O3 after it).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DZELVO_SANITIZE=OFF -DZELVO_TESTS=ON \
    "-DCMAKE_CXX_FLAGS=-fsanitize=thread -g -O1" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
    -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target \
    lock_test database_test transaction_test select_test \
    socket_test wwwconnection_test wwwapi_test httpapi_test queuemanager_test wwwservice_test \
    pages_test limits_test directory_test firmbook_web_test firmbook-web

tests='^(Lock|Sharing|Deferred|socketTest|wwwConnectionTest|wwwApiTest|httpTest|wwwQueueTest|wwwServiceTest|httpRequestServer|WebPages|WebListing|WebLimits|DirectoryFront|firmbookWebTest)\.'
tests+='|^Select\.ParallelScan'
skipped='DeathTest\.|^Crash\.|^Faults\.|^ErrorHandler\.|^Lock\.FileGrownByAnotherProcess'
# Reports that are no race of ours. glibc's tzset_internal (under mktime and
# localtime_r) frees and rebuilds its time zone state under a lock inside
# glibc that the runtime cannot see, so two threads computing dates look like
# a race on that state.
suppressions="$build/tsan.supp"
cat > "$suppressions" <<'EOF'
race:tzset_internal
EOF
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
ctest --test-dir "$build" --output-on-failure -R "$tests" -E "$skipped" "$@"
