# How a test program is declared, in every folder that has tests.

# Helpers shared by the test programs (tests/support): byte strings, protocol
# frames, reading files back, scratch directories.
add_library(vou_test_support INTERFACE)
target_include_directories(vou_test_support INTERFACE ${PROJECT_SOURCE_DIR}/tests/support)
# With the one maker of test kernel images (sim/test_image).
target_link_libraries(vou_test_support INTERFACE vou_test_image)

# vou_test(<program> SOURCES <file>... [LIBS <target>...] LABEL <label>
#          [TEST_PREFIX <prefix>] [PROPERTIES <test property> <value>...])
# One GoogleTest program; ctest learns its cases when it runs (the program may
# be cross built and run under an emulator), each named <prefix><suite>.<case>
# and labelled <label>. LIBS brings the code under test and the main():
# GTest::gtest_main, or a program's own.
function(vou_test program)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL;TEST_PREFIX" "SOURCES;LIBS;PROPERTIES")
  if(NOT arg_SOURCES OR NOT arg_LABEL)
    message(FATAL_ERROR "vou_test(${program}): SOURCES and LABEL are required")
  endif()
  add_executable(${program} ${arg_SOURCES})
  target_link_libraries(${program} PRIVATE ${arg_LIBS} vou_test_support GTest::gtest GTest::gmock
                        vou_warnings)
  gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${arg_TEST_PREFIX}"
                       PROPERTIES LABELS ${arg_LABEL} ${arg_PROPERTIES})
endfunction()

# vou_unit_tests(<dir> [PREFIX <prefix>] LIBS <target>...)
# One unit test program per <dir>/*_test.cpp, named <prefix><file name>,
# with GoogleTest's main().
function(vou_unit_tests dir)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX" "LIBS")
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    vou_test(${arg_PREFIX}${name} SOURCES ${src} LIBS ${arg_LIBS} GTest::gtest_main LABEL unit)
  endforeach()
endfunction()
