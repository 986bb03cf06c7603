# pendrel_add_test(NAME SOURCES files... LIBS targets... [LABELS labels...] [PROPERTIES props...])
# Builds one GoogleTest program and registers each of its tests with CTest. Test discovery passes
# one label only: a program whose tests belong to two groups is split in two.
function(pendrel_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  pendrel_target_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(labels ${ARG_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  if(labels STREQUAL "stress")
    add_dependencies(pendrel_stress_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" ${ARG_PROPERTIES})
endfunction()

if(PENDREL_TESTS AND NOT PENDREL_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # The concurrency tests alone, for the ThreadSanitizer build.
  add_custom_target(pendrel_stress_tests)
endif()
