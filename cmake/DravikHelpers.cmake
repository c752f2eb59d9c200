# dravik_add_library(name SOURCES ...): one static library per subsystem folder, with an ALIAS dravik::name.
function(dravik_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(dravik_${name} STATIC ${ARG_SOURCES})
  add_library(dravik::${name} ALIAS dravik_${name})
  target_include_directories(dravik_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_features(dravik_${name} PUBLIC cxx_std_20)
  target_link_libraries(dravik_${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# dravik_add_test(name SOURCES ... LIBS ...): one GoogleTest executable registered with CTest.
function(dravik_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_link_libraries(${name} PRIVATE dravik::testsupport)
  target_compile_definitions(${name} PRIVATE
    DRAVIK_SHARED_TESTDATA="${CMAKE_SOURCE_DIR}/../shared/testdata"
    DRAVIK_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data")
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
