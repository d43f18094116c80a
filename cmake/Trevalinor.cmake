# Build helpers shared by every package folder.
#
#   trv_library(NAME trv_pyjson SOURCES a.cpp b.cpp DEPS trv_base fmt::fmt)
#   trv_test(NAME pyjson_test SOURCES object_test.cpp DEPS trv_pyjson [LABELS unit] [TIMEOUT s])
#   trv_program(NAME Trevalinor SOURCES main.cpp DEPS ... [NATIVE])
#   trv_fuzz(NAME ber_fuzz SOURCES ber_fuzz.cpp DEPS trv_asn1)
#   trv_bench(NAME pyjson_bench SOURCES pyjson_bench.cpp DEPS trv_pyjson)
#
# Programs land in bin/, workers (NATIVE) in bin/native/, tests in tests/ of the build tree.

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(TRV_NATIVE_OUTPUT_DIR ${CMAKE_BINARY_DIR}/bin/native)
set(TRV_TEST_OUTPUT_DIR ${CMAKE_BINARY_DIR}/tests)
# Shared data used in place by the tests (never copied into the repository).
get_filename_component(TRV_SHARED_DIR "${CMAKE_SOURCE_DIR}/../shared" ABSOLUTE)

# Libraries are only ever linked from inside this build tree, so an archive points at its
# objects instead of holding a second copy of them: a sanitizer build is large enough that the
# copies would decide whether it fits on the disk.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# A sanitizer build links programs of several hundred megabytes, each link taking about 3 GB:
# as many links at once as there are cores can run a machine out of memory, so links share a
# pool sized by the memory.
cmake_host_system_information(RESULT trv_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR trv_links "${trv_memory_mb} / 4096")
if(trv_links LESS 1)
  set(trv_links 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS trv_link=${trv_links})
set(CMAKE_JOB_POOL_LINK trv_link)

set(TRV_WARNINGS -Wall -Wextra)
if(TRV_WERROR)
  list(APPEND TRV_WARNINGS -Werror)
endif()

set(TRV_SAN_FLAGS "")
if(TRV_SANITIZE)
  set(TRV_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()
if(TRV_FUZZ)
  set(TRV_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
endif()

function(_trv_common target)
  target_compile_options(${target} PRIVATE ${TRV_WARNINGS} ${TRV_SAN_FLAGS})
  if(TRV_SAN_FLAGS)
    target_link_options(${target} PRIVATE ${TRV_SAN_FLAGS})
  endif()
  # Engine code includes "pyjson/value.h"; native code includes "asn1/ber.h" or
  # "framechannel/...". Protocol libraries never see engine headers.
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${CMAKE_SOURCE_DIR}/native/" is_native)
  if(is_native EQUAL 0)
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/native/lib ${CMAKE_SOURCE_DIR}/native)
  else()
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

function(trv_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  _trv_common(${A_NAME})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(TRV_SAN_FLAGS)
    target_link_options(${A_NAME} INTERFACE ${TRV_SAN_FLAGS})
  endif()
endfunction()

function(trv_program)
  cmake_parse_arguments(A "NATIVE" "NAME;OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  _trv_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} Threads::Threads)
  if(A_OUTPUT_NAME)
    set_target_properties(${A_NAME} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  if(A_NATIVE)
    set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TRV_NATIVE_OUTPUT_DIR})
    # The portable launcher carries every native program.
    set_property(GLOBAL APPEND PROPERTY TRV_NATIVE_PROGRAMS ${A_NAME})
  endif()
endfunction()

# Tests run from the build tree; TRV_SHARED_DIR, TRV_SOURCE_DIR and TRV_BIN_DIR tell them where
# the fixtures, the sources and the built programs are.
function(trv_test)
  if(NOT TRV_TESTS OR TRV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  _trv_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${A_NAME} PRIVATE
    TRV_SHARED_DIR="${TRV_SHARED_DIR}" TRV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TRV_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TRV_TEST_OUTPUT_DIR})
  # A test returns 77 (GTEST_SKIP in every case also counts) when a peer or right is missing.
  gtest_discover_tests(${A_NAME}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    TEST_LIST ${A_NAME}_TESTS
    PROPERTIES TIMEOUT ${A_TIMEOUT} SKIP_RETURN_CODE 77)
  # The labels are set after discovery: passed through PROPERTIES, a list of several labels
  # reaches the tests as its first name only (the rest read as property names).
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_labels.cmake)
  file(WRITE ${labels_file}
    "foreach(test IN LISTS ${A_NAME}_TESTS)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${A_LABELS}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# The fuzz build makes only the fuzz targets and what they link: `cmake --build --preset fuzz
# --target trv_fuzz_targets`.
if(TRV_FUZZ AND NOT TARGET trv_fuzz_targets)
  add_custom_target(trv_fuzz_targets)
endif()

function(trv_fuzz)
  if(NOT TRV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  _trv_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(trv_fuzz_targets ${A_NAME})
endfunction()

function(trv_bench)
  if(NOT TRV_BENCH OR TRV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  _trv_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Adds every folder under ROOT holding a CMakeLists.txt, shallowest first. A folder's own
# CMakeLists.txt is responsible for nothing below it that has its own.
function(trv_add_packages root)
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${root})
    return()
  endif()
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(dir ${l} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
