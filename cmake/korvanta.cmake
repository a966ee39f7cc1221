# korvanta_test(NAME SOURCES... LIBS...): one GoogleTest executable registered with CTest.
function(korvanta_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()

# ThreadSanitizer build (the reading loop's tests run under it in CI). It
# cannot be combined with AddressSanitizer.
option(KORVANTA_TSAN "Build with ThreadSanitizer" OFF)
if(KORVANTA_TSAN)
  if(KORVANTA_SANITIZE)
    message(FATAL_ERROR "KORVANTA_TSAN and KORVANTA_SANITIZE exclude each other")
  endif()
  # ThreadSanitizer does not see bare fences, and GCC warns of each one. Asio's
  # fenced blocks can go (its real hand-offs are mutexes, which it sees); the
  # fence of its reference counts stays, unseen, so the warning is off.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  # At -O1 with this instrumentation GCC 12 takes an optional JSON value
  # moved through a race of awaitable operators on a strand for an
  # uninitialised one; the release and sanitizer builds keep the warning.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=thread)
endif()
