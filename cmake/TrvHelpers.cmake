# trv_add_library(NAME SOURCES ... DEPS ...): static library trv_NAME with alias trv::NAME.
# Include paths carry the module folder: #include "core/gps_time.h".
function(trv_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(trv_${name} STATIC ${ARG_SOURCES})
  add_library(trv::${name} ALIAS trv_${name})
  target_include_directories(trv_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(trv_${name} PUBLIC ${ARG_DEPS})
endfunction()

# trv_add_test(NAME SOURCES ... LIBS ... [LABELS ...]): one GoogleTest executable per module,
# registered with ctest, labelled with the module name so `ctest -L rinex` runs one area.
# Tests run with a configuration folder of their own (TRV_TEST_ENVIRONMENT) whose settings
# switch the network off: a job in a test never writes the user's report-card pool and never
# asks a real service.
function(trv_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS ${name})
  endif()
  add_executable(${name}_tests ${ARG_SOURCES})
  target_link_libraries(${name}_tests PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name}_tests PRIVATE
    TRV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TRV_SHARED_DATA_DIR="${PROJECT_SOURCE_DIR}/../shared/data"
    TRV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}_tests
    PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "LC_ALL=C.UTF-8;TZ=UTC;${TRV_TEST_ENVIRONMENT}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# trv_add_fuzzer(NAME SOURCES ... LIBS ...): a libFuzzer harness fuzz_NAME whose seed corpus
# lives in fuzz/corpus/NAME.
function(trv_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TRV_FUZZERS ${name})
endfunction()

# trv_add_bench(NAME SOURCES ... LIBS ...)
function(trv_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
