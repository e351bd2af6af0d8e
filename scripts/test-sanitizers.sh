#!/usr/bin/env bash
# The checked builds, run by scripts/test.sh after the ordinary build and tests:
#  - build-asan: clang with AddressSanitizer (leak detection on) and UndefinedBehaviorSanitizer;
#    runs every unit and integration test, each fuzz target for a few seconds from its
#    checked-in seeds, and the session host's end-to-end tests;
#  - build-tsan: ThreadSanitizer; runs the unit tests of the queues, the frame pool, the
#    session manager and the transport.
# Only the programs these runs need are built. Reports name the suppressions file they used
# (tests/sanitizers/); a report that is not suppressed fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# -O1 and line tables only: reports name files and lines, and the build stays short.
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
        -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only
        -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DBUILD_TESTING=ON "${launcher[@]}")

# hard_rss_limit_mb: each program's memory ceiling, as cmake/TavrinTesting.cmake sets it for
# every checked test; a program past it stops with a report of where its memory went
# (ThreadSanitizer's: its memory map only). The watch reads the peak from getrusage()
# (can_use_proc_maps_statm=0), opening no descriptor. ThreadSanitizer's resident memory includes
# its shadow memory; its three programs peak at 40-160 MB each.
asan_ceiling_mb=2048
tsan_ceiling_mb=1024
# What one compile of the checked builds may take: clang 14 peaks near 450 MB on the biggest
# unity file with ThreadSanitizer.
compile_mb=1024

# How many of something that may each take $1 MB run at once: as many as there are cores and
# as fit in the memory available now (MemTotal on kernels without MemAvailable), at least one.
jobs_within() {
  local per_job_mb=$1 memory_kb cores jobs
  memory_kb=$(awk '/^MemAvailable:/ {print $2; found = 1; exit}
                   /^MemTotal:/ {total = $2}
                   END {if (!found) print total}' /proc/meminfo)
  cores=$(nproc)
  jobs=$(( memory_kb / 1024 / per_job_mb ))
  (( jobs > cores )) && jobs=$cores
  (( jobs < 1 )) && jobs=1
  echo "checked builds: $cores cores, $(( memory_kb / 1024 )) MB available:" \
       "$jobs at once at $per_job_mb MB each" >&2
  echo "$jobs"
}

export ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1:hard_rss_limit_mb=$asan_ceiling_mb:can_use_proc_maps_statm=0
export LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=suppressions=$root/tests/sanitizers/tsan.supp:second_deadlock_stack=1:hard_rss_limit_mb=$tsan_ceiling_mb:can_use_proc_maps_statm=0

asan=${TAVRIN_ASAN_BUILD_DIR:-build-asan}
cmake -S . -B "$asan" "${common[@]}" -DTAVRIN_SANITIZE=address -DTAVRIN_FUZZ=ON >/dev/null
cmake --build "$asan" -j "$(jobs_within "$compile_mb")" --target tavrin_checked_tests \
  tavrin_fuzz_targets tavrin-session-host tavrin_py_proto tavrin-test-locker
# rtc_congestion_test, 1080p through a limited link to two receivers, measures rates the
# instrumented encoder cannot reach; it runs in the ordinary build only.
test_jobs=$(jobs_within "$asan_ceiling_mb")
(cd "$asan" && ctest --output-on-failure -j "$test_jobs" --timeout 900 -LE e2e -E '^rtc_congestion_test$')
# The session host's end-to-end tests against the checked host: their harness fails a test
# whose host exits with an error or a sanitizer report. Full allocation stacks, since Qt and
# GLib have no frame pointers and their one-time allocations are suppressed by name.
(cd "$asan" && ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0" \
  ctest --output-on-failure --timeout 900 -R '^e2e_session')

tsan=${TAVRIN_TSAN_BUILD_DIR:-build-tsan}
tsan_tests=(platform/platform_unit_tests hostcore/frame_pool_unit_tests session/session_unit_tests
            transport/transport_unit_tests)
cmake -S . -B "$tsan" "${common[@]}" -DTAVRIN_SANITIZE=thread >/dev/null
cmake --build "$tsan" -j "$(jobs_within "$compile_mb")" --target "${tsan_tests[@]##*/}"
status=0
for t in "${tsan_tests[@]}"; do
  echo "ThreadSanitizer: ${t##*/}"
  TSAN_OPTIONS="$TSAN_OPTIONS:exitcode=66" "$tsan/tests/unit/$t" --gtest_brief=1 || status=1
done
exit "$status"
