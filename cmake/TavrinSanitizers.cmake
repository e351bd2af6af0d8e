# Checked builds, chosen at configure time (scripts/test-sanitizers.sh makes both):
#
#   -DTAVRIN_SANITIZE=address   AddressSanitizer with leak detection and UndefinedBehaviorSanitizer
#   -DTAVRIN_SANITIZE=thread    ThreadSanitizer
#   -DTAVRIN_FUZZ=ON            also the libFuzzer targets in tests/fuzz (needs clang)
#
# The flags apply to every target of the build. The target tavrin_checked_tests builds only the
# unit and integration test programs (not the application, benchmarks or end-to-end hosts).

set(TAVRIN_SANITIZE "" CACHE STRING "address (ASan + UBSan), thread (TSan) or empty")
option(TAVRIN_FUZZ "Build the libFuzzer targets in tests/fuzz (clang only)" OFF)

if(TAVRIN_SANITIZE STREQUAL "address")
  # Without the vptr check: it probes memory through a pipe, so a process out of descriptors
  # (the listener's descriptor-exhaustion test) gets false "invalid vptr" reports.
  set(TAVRIN_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr
      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(TAVRIN_SANITIZE STREQUAL "thread")
  set(TAVRIN_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT TAVRIN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TAVRIN_SANITIZE must be address, thread or empty")
endif()
if(TAVRIN_SANITIZER_FLAGS)
  add_compile_options(${TAVRIN_SANITIZER_FLAGS})
  add_link_options(${TAVRIN_SANITIZER_FLAGS})
endif()

if(TAVRIN_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TAVRIN_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
endif()

# The unit and integration test programs, collected by the test helpers (TavrinTesting.cmake).
function(tavrin_checked_test target)
  set_property(GLOBAL APPEND PROPERTY TAVRIN_CHECKED_TESTS ${target})
endfunction()
