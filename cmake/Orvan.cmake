# Build rules shared by every deliverable.
#
# - One shared library per deliverable, hidden visibility: a library exports
#   its API (marked with its export macro) and nothing else.
# - Every binary lands in <build>/bin with RUNPATH $ORIGIN, so the programs
#   and tests find the libraries beside them.
# - Floating point is deterministic: no contraction into FMA, no fast-math,
#   no -march=native.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

find_program(ORVAN_CCACHE ccache)
if(ORVAN_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${ORVAN_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ORVAN_CCACHE})
endif()

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_BUILD_RPATH "$ORIGIN")
set(CMAKE_INSTALL_RPATH "$ORIGIN")
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)

add_compile_options(-Wall -Wextra -Wno-unused-parameter -ffp-contract=off
                    -fno-strict-aliasing)
add_link_options(-Wl,--enable-new-dtags)

if(ORVAN_SANITIZE)
  add_compile_options(-fsanitize=${ORVAN_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${ORVAN_SANITIZE})
  set(ORVAN_NO_UNDEFINED "")
else()
  set(ORVAN_NO_UNDEFINED "-Wl,--no-undefined")
endif()

# orvan_library(<name> <MACRO_PREFIX> [LINKS libs...])
#   Builds lib<name>.so from every .c/.cpp file in the unit folders of the
#   current directory (all sub-folders but include/, tests/ and bench/).
#   <MACRO_PREFIX>_BUILDING is defined while the library itself is compiled,
#   so its export macro marks symbols for export rather than import.
function(orvan_library name prefix)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/(include|tests|bench)/")
  add_library(${name} SHARED ${srcs})
  target_include_directories(${name}
    PUBLIC  ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  target_compile_definitions(${name} PRIVATE ${prefix}_BUILDING=1)
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  if(ORVAN_NO_UNDEFINED)
    target_link_options(${name} PRIVATE ${ORVAN_NO_UNDEFINED})
  endif()
endfunction()

# orvan_tests(<prefix> [LINKS libs...] [THREAD_TESTS files...])
#   One GoogleTest program per tests/*.cpp file of the current directory,
#   named <prefix>_<file>; files under tests/support/ form a static helper
#   library linked into each of them.  The tests of the files named in
#   THREAD_TESTS (base names, e.g. mt_test) carry the label "thread", which
#   the ThreadSanitizer run selects.
function(orvan_tests prefix)
  if(NOT ORVAN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LINKS;THREAD_TESTS" ${ARGN})
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  set(links ${ARG_LINKS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(support)
    add_library(${prefix}_testsupport STATIC ${support})
    target_include_directories(${prefix}_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
    target_link_libraries(${prefix}_testsupport PUBLIC ${links})
    list(APPEND links ${prefix}_testsupport)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    set(exe ${prefix}_${base})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${links})
    target_compile_definitions(${exe} PRIVATE
      ORVAN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      ORVAN_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    # One label per test: discovered tests' properties pass through a
    # generated script that splits lists.
    set(label unit)
    if(base IN_LIST ARG_THREAD_TESTS)
      set(label thread)
    endif()
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS ${label})
  endforeach()
endfunction()

# orvan_benchmarks(<prefix> [LINKS libs...])
#   One Google Benchmark program per bench/*.cpp file of the current directory.
function(orvan_benchmarks prefix)
  if(NOT ORVAN_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
  foreach(b ${benches})
    get_filename_component(base ${b} NAME_WE)
    add_executable(${prefix}_bench_${base} ${b})
    target_link_libraries(${prefix}_bench_${base} PRIVATE ${ARG_LINKS}
                          benchmark::benchmark benchmark::benchmark_main)
  endforeach()
endfunction()
