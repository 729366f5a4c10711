# Helpers shared by every module's CMakeLists.txt.
#
#   QUELLMAR_PLATFORM: linux or windows, the suffix of the platform files (name_linux.cpp and
#     name_windows.cpp behind one header name.h).
#
#   quellmar_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#                 [TIMEOUT <seconds>] [ARGS <args...>] [ENV <VAR=value...>])
#     One executable, one CTest test. Every test has a timeout (default 60 s) and at least one label
#     among unit, integration, netns, gui, browser, windows. GoogleTest's main is linked in.
#     Tests labelled "unit" are also collected into the target quellmar_unit_tests, for a quick
#     build of those alone. Built only where GoogleTest is (not in the Windows build).
#
#   quellmar_fuzzer(NAME <name> SOURCES <files...> [LIBS <targets...>])
#     A libFuzzer target, built only when QUELLMAR_FUZZ is on (clang). The corpus lives beside the
#     source in fuzz/corpus/<name>/ and is checked in.

if(WIN32)
  set(QUELLMAR_PLATFORM windows)
else()
  set(QUELLMAR_PLATFORM linux)
endif()

function(quellmar_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ARGS;ENV" ${ARGN})
  if(QUELLMAR_FUZZ OR NOT TARGET GTest::gtest)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${T_ARGS})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
  if("unit" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY QUELLMAR_UNIT_TESTS ${T_NAME})
  endif()
endfunction()

# A test that runs a script or program other than a GoogleTest binary (integration, netns, browser).
#   quellmar_script_test(NAME <name> COMMAND <cmd...> [LABELS ...] [TIMEOUT s] [DEPENDS targets...] [ENV ...])
# The Windows build registers only the tests labelled windows: the others run the Linux programs.
function(quellmar_script_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "COMMAND;LABELS;DEPENDS;ENV" ${ARGN})
  if(QUELLMAR_FUZZ)
    return()
  endif()
  if(WIN32 AND NOT "windows" IN_LIST T_LABELS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

function(quellmar_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT QUELLMAR_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  # The test script runs every fuzzer from the top of the build tree.
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  set_property(GLOBAL APPEND PROPERTY QUELLMAR_FUZZERS ${F_NAME})
  set_property(GLOBAL APPEND PROPERTY QUELLMAR_FUZZ_CORPORA "${F_NAME}=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${F_NAME}")
endfunction()

function(quellmar_finish)
  get_property(units GLOBAL PROPERTY QUELLMAR_UNIT_TESTS)
  if(units)
    add_custom_target(quellmar_unit_tests DEPENDS ${units})
  else()
    add_custom_target(quellmar_unit_tests)
  endif()
  get_property(fuzzers GLOBAL PROPERTY QUELLMAR_FUZZERS)
  get_property(corpora GLOBAL PROPERTY QUELLMAR_FUZZ_CORPORA)
  string(REPLACE ";" "\n" corpora_lines "${corpora}")
  file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "${corpora_lines}\n")
endfunction()
