# add_unit_test(name SOURCES... LIBS ...): a GoogleTest executable registered with CTest.
# Tests labelled "root" need root, loop devices or mounts; they skip with a reason elsewhere.
# Tests labelled "scenario" need them too: whole runs of the built program on
# the device world (minutes each under the sanitizers: scripts/sanitized-scenarios).
function(add_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS "${T_LABELS}")
endfunction()

# add_fuzz_target(name SOURCES... LIBS ...): a libFuzzer executable, built only with -DFUZZ=ON (clang).
function(add_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer${FUZZ_WITH})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer${FUZZ_WITH})
    set_property(GLOBAL APPEND PROPERTY FUZZ_TARGETS ${name})
  endif()
endfunction()

# add_bench(name SOURCES... LIBS ...): a Google Benchmark executable (not a test).
function(add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(BENCH)
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()

# Collect the fuzz targets under one build target and one output folder.
function(finish_fuzz_targets)
  if(FUZZ)
    get_property(targets GLOBAL PROPERTY FUZZ_TARGETS)
    add_custom_target(fuzzers DEPENDS ${targets})
    set_target_properties(${targets} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzzers)
  endif()
endfunction()

# program_command(var target): the shell command that starts the built
# program `target` from a test: the program itself, or on a cross build the
# emulator before it (no binfmt handler is assumed for the target's
# programs).
function(program_command var target)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    set(${var} "${emulator} $<TARGET_FILE:${target}>" PARENT_SCOPE)
  else()
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
  endif()
endfunction()
