# Test helpers shared by every test folder.
#
# tavrin_unit_test(name SOURCES ... LIBS ... [FULL_STACKS])
#   A GoogleTest program whose cases are registered one by one with CTest. Its main()
#   (tests/support/test_main.cpp) points HOME and every XDG folder at a fresh temporary folder.
#   FULL_STACKS: in the checked build, allocation stacks are unwound in full (GLib, GStreamer).
#
# tavrin_env_test(name ENV x dbus pulse netns ... SOURCES ... LIBS ... [RESOURCE_LOCK lock])
#   A GoogleTest program run as one CTest test inside the shared test environment
#   (tests/env/with-env.sh), which starts the named services for it and stops them afterwards.

set(TAVRIN_WITH_ENV ${CMAKE_SOURCE_DIR}/tests/env/with-env.sh)

# The AddressSanitizer options of every checked test (also set by scripts/test-sanitizers.sh).
# hard_rss_limit_mb is the memory ceiling of one test program: past it the program is stopped
# with a report of where its live memory was allocated (tests/support/memory_report.h), instead
# of the kernel killing whatever is biggest on the machine. The biggest checked test peaks near
# 0.5 GB (rtc_stream_test); scripts/test-sanitizers.sh runs no more tests at once than fit in
# the machine's available memory at this ceiling each.
# can_use_proc_maps_statm=0: the sanitizer's thread that watches the ceiling then reads the
# program's peak memory from getrusage() instead of opening /proc/self/statm ten times a
# second, a descriptor that tests counting their own descriptors would see come and go.
set(TAVRIN_ASAN_CEILING_MB 2048)
set(TAVRIN_ASAN_OPTIONS
  "detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1:hard_rss_limit_mb=${TAVRIN_ASAN_CEILING_MB}:can_use_proc_maps_statm=0")
# The options of a test whose leaks come from libraries without frame pointers (GLib,
# GStreamer): full allocation stacks let the suppressions (tests/sanitizers/lsan.supp)
# recognise their one-time allocations.
set(TAVRIN_ASAN_FULL_STACKS "ASAN_OPTIONS=${TAVRIN_ASAN_OPTIONS}:fast_unwind_on_malloc=0")

function(tavrin_unit_test name)
  cmake_parse_arguments(T "FULL_STACKS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tavrin_test_main GTest::gtest GTest::gmock)
  target_precompile_headers(${name} REUSE_FROM tavrin_test_pch)
  tavrin_checked_test(${name})
  set(properties TIMEOUT 120)
  if(T_FULL_STACKS AND TAVRIN_SANITIZE STREQUAL "address")
    list(APPEND properties ENVIRONMENT "${TAVRIN_ASAN_FULL_STACKS}")
  elseif(TAVRIN_SANITIZE STREQUAL "address")
    list(APPEND properties ENVIRONMENT "ASAN_OPTIONS=${TAVRIN_ASAN_OPTIONS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

function(tavrin_env_test name)
  cmake_parse_arguments(T "" "RESOURCE_LOCK;TIMEOUT" "ENV;SOURCES;LIBS;ARGS" ${ARGN})
  if(T_SOURCES)
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} tavrin_test_main GTest::gtest GTest::gmock)
    target_precompile_headers(${name} REUSE_FROM tavrin_test_pch)
    tavrin_checked_test(${name})
    set(cmd $<TARGET_FILE:${name}>)
  else()
    set(cmd ${T_ARGS})
  endif()
  set(flags)
  foreach(e ${T_ENV})
    list(APPEND flags --${e})
  endforeach()
  add_test(NAME ${name} COMMAND ${TAVRIN_WITH_ENV} ${flags} -- ${cmd})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS integration)
  # The desktop libraries these tests drive (Qt, QtDBus, GLib, GStreamer) have no frame
  # pointers: their one-time allocations are recognised by name only on full stacks.
  if(TAVRIN_SANITIZE STREQUAL "address")
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${TAVRIN_ASAN_FULL_STACKS}")
  endif()
  if(T_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
endfunction()
