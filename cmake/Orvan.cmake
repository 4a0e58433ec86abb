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

# The compiler cache serves every clone of the project: paths below the
# source root are hashed relative to it (the build tree sits inside the
# clone) and the working folder is left out of the hash.  No absolute path of
# the clone is compiled in: tests learn their folders at run time from the
# environment CTest sets (see orvan_tests).
find_program(ORVAN_CCACHE ccache)
if(ORVAN_CCACHE)
  # The sloppiness lets it cache compilations that use the test programs'
  # precompiled headers, and hash a header's checksum file (pch-launcher.sh)
  # rather than the header itself.
  set(ORVAN_LAUNCHER /usr/bin/env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_PCH_EXTSUM=1
      ${ORVAN_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${ORVAN_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ORVAN_LAUNCHER})
endif()

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_BUILD_RPATH "$ORIGIN")
set(CMAKE_INSTALL_RPATH "$ORIGIN")
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)

add_compile_options(-Wall -Wextra -Wno-unused-parameter -ffp-contract=off
                    -fno-strict-aliasing)
# A function called through a pointer of another type is undefined (the fuzzing
# tree's function check stops there): g++ refuses such a cast, so an armed
# clean-up keeps its action's exact type (a wrapper where needed).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Werror=cast-function-type)
endif()
add_link_options(-Wl,--enable-new-dtags)

# g++ 12's straight-line vectoriser drops the rounding of adjacent
# double-to-float-to-double conversions (float f[2] = {(float)a, (float)b};
# double d[2] = {f[0], f[1]} leaves d equal to a and b), which the render
# path relies on wherever it stores positions and colours as floats.  The
# configure step compiles that pattern with -O2 and runs it; where it is
# miscompiled, the optimised configurations (the only ones that run the
# vectoriser) are built without it.
include(CheckCSourceRuns)
set(CMAKE_REQUIRED_FLAGS "-O2 -ffp-contract=off")
check_c_source_runs([=[
__attribute__((noinline)) int orvan_same(const float *f, const double *d) {
  return d[0] == (double)f[0] && d[1] == (double)f[1];
}
__attribute__((noinline)) int orvan_round_pair(const double *p) {
  float f[2] = {(float)p[0], (float)p[1]};
  double d[2] = {f[0], f[1]};
  return orvan_same(f, d);
}
int main(int argc, char **argv) {
  double p[2] = {0.1, 0.2 + 0 * argc};
  (void)argv;
  return orvan_round_pair(p) ? 0 : 1;
}
]=] ORVAN_SLP_KEEPS_FLOAT_ROUNDING)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT ORVAN_SLP_KEEPS_FLOAT_ROUNDING)
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-fno-tree-slp-vectorize>")
endif()
# mold links the many test and benchmark programs in a fraction of the time.
# Each loadable segment starts a page of its own: Debian's mold 1.10 can
# otherwise start the read-only-after-relocation range a few bytes before
# its page, and the loader's mprotect of the unmapped page below fails
# ("cannot apply additional memory protection after relocation"), so a
# program whose layout happens to fall so does not start at all.
find_program(ORVAN_MOLD mold)
if(ORVAN_MOLD)
  add_link_options(-fuse-ld=mold -Wl,-z,separate-loadable-segments)
endif()

# Sanitizers.  Every target is compiled with the sanitizers of ORVAN_SANITIZE
# unless it is marked as test or benchmark code (target property ORVAN_CODE
# "test" or "bench", set by orvan_tests, orvan_benchmarks and the fuzzing
# harnesses), which gets the checks ORVAN_TEST_CODE_SANITIZE or
# ORVAN_BENCH_CODE_SANITIZE choose:
#   full    the libraries' sanitizers (the default);
#   poison  with AddressSanitizer only: the code's own stack and global
#           objects get their red zones, so a library function that overruns
#           a test's buffer is still reported, but the code's own loads and
#           stores are not checked, nor the use of its locals after their
#           scope, and UndefinedBehaviorSanitizer is off.  Heap blocks get
#           their red zones from the run time whoever allocates them.  It
#           compiles in half the time of "full", as fast as "none" (checking
#           its own accesses or scopes would cost another 10 to 15 %);
#   none    no instrumentation.
# Every program links the sanitizers' run time, whatever its objects hold.
# The public headers hold declarations and macros only, so test code
# inlines no library code; library sources a test compiles for itself belong
# in a target of their own (see brevik's sky test).
set(ORVAN_TEST_CODE_SANITIZE full CACHE STRING
    "Checks compiled into test and fuzzing-harness code: full, poison or none")
set(ORVAN_BENCH_CODE_SANITIZE full CACHE STRING
    "Checks compiled into benchmark code: full, poison or none")
set(ORVAN_SANITIZE_OPTIONS "")
if(ORVAN_SANITIZE)
  set(ORVAN_SANITIZE_OPTIONS -fsanitize=${ORVAN_SANITIZE} -fno-omit-frame-pointer
                             -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${ORVAN_SANITIZE})
  set(ORVAN_NO_UNDEFINED "")
else()
  set(ORVAN_NO_UNDEFINED "-Wl,--no-undefined")
endif()
function(orvan_code_checks out mode)
  if(mode STREQUAL "full")
    set(opts ${ORVAN_SANITIZE_OPTIONS})
  elseif(mode STREQUAL "poison")
    set(opts "")
    if(ORVAN_SANITIZE MATCHES "address")
      set(opts -fsanitize=address -fno-omit-frame-pointer --param=asan-instrument-reads=0
               --param=asan-instrument-writes=0 --param=asan-memintrin=0
               -fno-sanitize-address-use-after-scope)
    endif()
  elseif(mode STREQUAL "none")
    set(opts "")
  else()
    message(FATAL_ERROR "sanitizer checks of test code: '${mode}' is not full, poison or none")
  endif()
  set(${out} "${opts}" PARENT_SCOPE)
endfunction()
orvan_code_checks(ORVAN_TEST_CHECKS "${ORVAN_TEST_CODE_SANITIZE}")
orvan_code_checks(ORVAN_BENCH_CHECKS "${ORVAN_BENCH_CODE_SANITIZE}")
set(orvan_code "$<TARGET_PROPERTY:ORVAN_CODE>")
add_compile_options("$<$<STREQUAL:${orvan_code},>:${ORVAN_SANITIZE_OPTIONS}>"
                    "$<$<STREQUAL:${orvan_code},test>:${ORVAN_TEST_CHECKS}>"
                    "$<$<STREQUAL:${orvan_code},bench>:${ORVAN_BENCH_CHECKS}>")
unset(orvan_code)

# Unity builds of the library code: a library's sources are compiled a
# batch at a time, each batch one translation unit, so the headers a batch
# shares are parsed and their inline code generated once.  A source whose
# file-scope names would meet another's is left out of its batch
# (SKIP_UNITY_BUILD_INCLUSION).  A change to one source recompiles its batch,
# so it pays where everything is compiled once: the CI tree turns it on.
option(ORVAN_UNITY_BUILD "Compile library code and test files in unity batches" OFF)

# The shared libraries of the optimised builds (Release, RelWithDebInfo) are
# linked with link-time optimisation: the render's inner loops are made of
# many small calls between units, which only then inline.  Debug builds (the
# sanitizer tree of CI among them) are never affected.
option(ORVAN_LTO "Link-time optimisation of the libraries in optimised builds" ON)
if(ORVAN_LTO)
  include(CheckIPOSupported)
  check_ipo_supported(RESULT ORVAN_LTO_SUPPORTED OUTPUT ORVAN_LTO_ERROR LANGUAGES C CXX)
  if(NOT ORVAN_LTO_SUPPORTED)
    message(WARNING "link-time optimisation unavailable: ${ORVAN_LTO_ERROR}")
  endif()
endif()
set(ORVAN_UNITY_BUILD_BATCH 8 CACHE STRING "Sources per unity batch of library code")
# Test files share more per batch than library sources (GoogleTest's templates
# above all): a batch of 16 compiles in about a tenth less than two of 8, and
# one of 32 in about 6 % less than two of 16 (at about 1.4 GB of compiler
# memory, 1.8 GB with the CI tree's collector setting, see scripts/test.sh).
set(ORVAN_TEST_BATCH 32 CACHE STRING "Test files per batch (see orvan_test_batches)")

# orvan_unity(<target>): a library target of the project's code is built in
# unity batches when ORVAN_UNITY_BUILD is on.  Only libraries whose sources
# keep their file-scope names apart ask for it: the sources of the engine's
# libraries share many static helper names (and redefine macros), so they are
# built in planned groups instead (orvan_unity_groups, below).
function(orvan_unity target)
  if(ORVAN_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${ORVAN_UNITY_BUILD_BATCH})
  endif()
endfunction()

# orvan_unity_groups(<target> <sources...>): with ORVAN_UNITY_BUILD, a library
# whose folder holds unity-groups.txt is built a group at a time: each line of
# that file names sources (relative to the folder) that keep their file-local
# names apart and may share one translation unit; a source on no line builds
# alone (so a new file is safe until the groups are planned again).
# cmake/unitygroups.py plans the groups (the target <library>_unity_plan
# writes the file anew from the library's sources) and, before the library
# compiles, checks them against the sources as they stand: the build stops,
# naming the files and the names, when an edit makes two members of a group
# meet.  FOLDER <dir> takes the list from <dir> (its paths relative to it)
# instead of the current source folder: a test support library's.
function(orvan_unity_groups target)
  cmake_parse_arguments(ARG "" "FOLDER" "" ${ARGN})
  set(folder ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_FOLDER)
    set(folder ${ARG_FOLDER})
  endif()
  set(sources ${ARG_UNPARSED_ARGUMENTS})
  set(list ${folder}/unity-groups.txt)
  add_custom_target(${target}_unity_plan
    COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/cmake/unitygroups.py plan ${list}
            ${folder} ${sources}
    COMMENT "Planning the unity groups of ${target}" VERBATIM)
  if(NOT ORVAN_UNITY_BUILD OR NOT EXISTS ${list})
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(STRINGS ${list} lines)
  set(k 0)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(REGEX REPLACE "[ \t]+" ";" members "${line}")
    foreach(m IN LISTS members)
      if(m AND "${folder}/${m}" IN_LIST sources)
        set_source_files_properties(${folder}/${m} TARGET_DIRECTORY ${target}
                                    PROPERTIES UNITY_GROUP g${k})
      endif()
    endforeach()
    math(EXPR k "${k} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A member's own type with a member of its unnamed namespace's types warns
  # once the file is included rather than compiled (the build of single files
  # still warns where a header does that).
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}-unity-groups.ok)
  add_custom_command(OUTPUT ${stamp}
    COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/cmake/unitygroups.py check ${list}
            ${folder} ${stamp}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/unitygroups.py ${list}
    DEPFILE ${stamp}.d
    COMMENT "Checking the unity groups of ${target}")
  add_custom_target(${target}_unity_groups DEPENDS ${stamp})
  add_dependencies(${target} ${target}_unity_groups)
endfunction()

# orvan_library(<name> <MACRO_PREFIX> [LINKS libs...] [EXCLUDE folders...])
#   Builds lib<name>.so from every .c/.cpp file in the unit folders of the
#   current directory (all sub-folders but include/, tests/, bench/ and the
#   EXCLUDE folders, which build libraries of their own).
#   <MACRO_PREFIX>_BUILDING is defined while the library itself is compiled,
#   so its export macro marks symbols for export rather than import.
function(orvan_library name prefix)
  cmake_parse_arguments(ARG "" "" "LINKS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/(include|tests|bench)/")
  foreach(folder ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${folder}/")
  endforeach()
  add_library(${name} SHARED ${srcs})
  orvan_unity_groups(${name} ${srcs})
  target_include_directories(${name}
    PUBLIC  ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  target_compile_definitions(${name} PRIVATE ${prefix}_BUILDING=1)
  # Calls of a library to its own exported functions bind inside the library
  # (no PLT, and the compiler may inline them): no program replaces them.
  target_compile_options(${name} PRIVATE -fno-semantic-interposition)
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic-functions)
  if(ORVAN_LTO AND ORVAN_LTO_SUPPORTED)
    set_target_properties(${name} PROPERTIES INTERPROCEDURAL_OPTIMIZATION_RELEASE ON
                                             INTERPROCEDURAL_OPTIMIZATION_RELWITHDEBINFO ON)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  if(ORVAN_NO_UNDEFINED)
    target_link_options(${name} PRIVATE ${ORVAN_NO_UNDEFINED})
  endif()
endfunction()

# Extra compile options of test and benchmark code (never of the libraries).
# The CI tree builds that code at -O0 with line tables only, and poisoned
# rather than checked (ORVAN_TEST_CODE_SANITIZE): the sanitizers must check
# the libraries, and the code that drives them is the bulk of what CI
# compiles.  Without the checks, -O0 compiles a little faster than -Og, and
# line tables cost no more than none.
set(ORVAN_TEST_CODE_FLAGS "" CACHE STRING
    "Compile options for test and benchmark code, e.g. -O0;-g1")
# g++ 12, optimising, reports std::string's own copies inlined into test code
# as overflowing or overlapping their buffers (-Wstringop-overflow,
# -Warray-bounds, -Wrestrict; "literal" + std::string above all, in about a
# hundred places of the tests and benchmarks): false reports, which g++ 13 no
# longer makes.  A diagnostic pragma takes a report back only where the test
# itself holds it: g++ 12 keeps no pragma in the precompiled header the tests
# share, where the string headers are.  So test and benchmark code built
# optimised by g++ 12 goes without these three checks; library code keeps
# them, and so does test code at -O0 (the CI tree).
set(ORVAN_TEST_CODE_WARNINGS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(ORVAN_TEST_CODE_WARNINGS
      "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Wno-stringop-overflow;-Wno-array-bounds;-Wno-restrict>")
endif()

# The headers test and benchmark code uses most, parsed once for all tests
# (and once for all benchmarks) rather than once per file: loading the header
# costs a file 0.6 s, parsing GoogleTest alone 2 s.  The header holds only
# headers from outside the project, so the tests of every library can share
# it whatever their include folders.
set(ORVAN_STD_PCH <algorithm> <atomic> <cmath> <cstring> <functional> <map>
    <memory> <mutex> <random> <set> <sstream> <string> <thread>
    <unordered_map> <vector>)
set(ORVAN_TEST_PCH <gtest/gtest.h> ${ORVAN_STD_PCH})
set(ORVAN_BENCH_PCH <benchmark/benchmark.h> ${ORVAN_STD_PCH})

# Qt's headers, which the viewport family and its tests include almost
# everywhere: parsing them is most of what such a file costs to compile
# (about 9 of 13 CPU seconds for a PyxGL source), so the larger Qt libraries
# parse them once, into a precompiled header of their own
# (orvan_precompile), and the Qt tests share one with GoogleTest's
# (orvan_tests QT).  A list holds only headers of the Qt modules its targets
# link.  A header of 150 MB costs a compile and its loading: it does not pay
# for a library of two or three sources, nor where Qt or the standard headers
# are a small part of a file (the crash reporter, the analytics, whose cost
# is code generation under the sanitizers).
set(ORVAN_QTCORE_PCH <QObject> <QString> <QByteArray> <QStringList> <QVector> <QList>
    <QHash> <QMap> <QSet> <QSharedPointer> <QVariant> <QFile> <QDir> <QFileInfo>
    <QMutex> ${ORVAN_STD_PCH})
set(ORVAN_QTGUI_PCH ${ORVAN_QTCORE_PCH} <QColor> <QImage> <QMatrix4x4> <QVector3D>)
set(ORVAN_QT_TEST_PCH ${ORVAN_TEST_PCH} ${ORVAN_QTGUI_PCH})
list(REMOVE_DUPLICATES ORVAN_QT_TEST_PCH)
set(ORVAN_QT_BENCH_PCH ${ORVAN_BENCH_PCH} ${ORVAN_QTGUI_PCH})
list(REMOVE_DUPLICATES ORVAN_QT_BENCH_PCH)

# The compiler launcher of a target that builds a precompiled header: it
# writes the checksum ccache hashes in place of the header (pch-launcher.sh).
set(ORVAN_PCH_LAUNCHER "")
if(ORVAN_CCACHE)
  set(ORVAN_PCH_LAUNCHER
      "/bin/sh;${PROJECT_SOURCE_DIR}/cmake/pch-launcher.sh;${CMAKE_SOURCE_DIR};${ORVAN_LAUNCHER}")
endif()

# orvan_precompile(<target> <headers...>)
#   Library code: the target's C++ sources share a precompiled header of the
#   headers given, made with the target's own options (so it fits every one
#   of its sources, whatever checks the target gets).  Its C sources, if any,
#   are left as they are.
function(orvan_precompile target)
  set(headers "")
  foreach(h ${ARGN})
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
  if(ORVAN_CCACHE)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${ORVAN_PCH_LAUNCHER}")
  endif()
endfunction()

# orvan_test_code(<target> <test|bench> [QT] <headers...>)
#   Compiles a target of test or benchmark code: the test-code options, the
#   checks its kind gets (see ORVAN_TEST_CODE_SANITIZE) and the precompiled
#   header of the headers given, shared by every target of the kind (and,
#   with QT, by every target of the kind that links Qt's core module: its
#   header holds Qt's headers too).  A small target of its own,
#   orvan_<kind>_pch (orvan_<kind>_qt_pch), builds the header with the options
#   of the kind and only the definitions GoogleTest (or Google Benchmark) and
#   Qt's core module bring: a compile may add definitions the headers do not
#   use, such as QT_GUI_LIB, but a definition the header was made with that a
#   compile lacks makes the header unusable (-Winvalid-pch says so).  So the
#   Qt header finds the other Qt modules' headers through their folders alone.
#   So does another code model: Qt's targets add -fPIC to whatever links
#   them, so all test and benchmark code is compiled with it.
function(orvan_test_code target kind)
  cmake_parse_arguments(ARG "QT" "" "" ${ARGN})
  set(flavour ${kind})
  if(ARG_QT)
    set(flavour ${kind}_qt)
  endif()
  get_property(owner GLOBAL PROPERTY ORVAN_PCH_OWNER_${flavour})
  if(NOT owner)
    set(owner orvan_${flavour}_pch)
    set_property(GLOBAL PROPERTY ORVAN_PCH_OWNER_${flavour} ${owner})
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/${owner}.cpp
         CONTENT "// Builds the precompiled header every ${flavour} target shares.\n")
    add_library(${owner} OBJECT ${CMAKE_BINARY_DIR}/${owner}.cpp)
    if("${kind}" STREQUAL "bench")
      target_link_libraries(${owner} PRIVATE benchmark::benchmark)
    else()
      target_link_libraries(${owner} PRIVATE GTest::gtest GTest::gmock)
    endif()
    if(ARG_QT)
      find_package(Qt5 5.15 REQUIRED COMPONENTS Core Gui Widgets)
      target_link_libraries(${owner} PRIVATE Qt5::Core)
      foreach(module Gui Widgets)
        get_target_property(dirs Qt5::${module} INTERFACE_INCLUDE_DIRECTORIES)
        target_include_directories(${owner} SYSTEM PRIVATE ${dirs})
      endforeach()
    endif()
    set_target_properties(${owner} PROPERTIES ORVAN_CODE ${kind})
    target_compile_options(${owner} PRIVATE ${ORVAN_TEST_CODE_FLAGS} ${ORVAN_TEST_CODE_WARNINGS} -fPIC)
    if(ORVAN_CCACHE)
      target_compile_options(${owner} PRIVATE -fpch-preprocess)
      set_target_properties(${owner} PROPERTIES CXX_COMPILER_LAUNCHER "${ORVAN_PCH_LAUNCHER}")
    endif()
    target_precompile_headers(${owner} PRIVATE ${ARG_UNPARSED_ARGUMENTS})
  endif()
  set_target_properties(${target} PROPERTIES ORVAN_CODE ${kind})
  target_compile_options(${target} PRIVATE ${ORVAN_TEST_CODE_FLAGS} ${ORVAN_TEST_CODE_WARNINGS} -fPIC)
  if(ORVAN_CCACHE)
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# orvan_tests(<prefix> [QT] [LINKS libs...])
#   The tests/*.cpp files of the current directory form one GoogleTest
#   program, <prefix>_tests; files under tests/support/ form a static helper
#   library linked into it.  Each file is still one CTest test, named
#   <prefix>_<file>, which runs the program with --test_file=<the file> and
#   so only that file's cases, in one process (starting a sanitized process
#   per case cost more than most cases); see cmake/testmain/main.cpp.  A file
#   is compiled by an object library of that name, so settings of the
#   directory's own (link libraries, include folders, dependencies) still
#   name it.  One program links once for the whole folder, where a program
#   per file cost a link and a copy of the support code each.
#   A file whose first lines hold "// ctest program: own" is built into a
#   program of its own instead, named as its test: one that replaces
#   library code or needs the process to itself.
#   A file whose first line is "// ctest label: thread ..." carries the label
#   "thread", which the ThreadSanitizer run selects; the others carry "unit".
#   Tests find the source tree through ORVAN_SOURCE_DIR, set here for each
#   test.  A global test environment that starts something for its file's
#   cases asks TestFileRuns(__FILE__) (cmake/testmain/testselect.h) first.
#   QT marks the tests of a unit that links Qt's core module: they share the
#   precompiled header that holds Qt's headers as well.
#   orvan_test_command(<test> <var>) gives the command a test runs, for a
#   second CTest test of the same file (other settings, other environment).
# The environment of every test: the source tree, Qt without a display, and
# Python's output buffered whatever the caller's PYTHONUNBUFFERED says: an
# oracle that prints its numbers one at a time would otherwise write each
# in a system call of its own, and its test read each in another (the date
# test's 70,000 rows cost 8 CPU seconds so, 1.3 buffered).  A second test of
# a file (orvan_test_command) starts from the same list.
set(ORVAN_TEST_ENVIRONMENT
    "ORVAN_SOURCE_DIR=${CMAKE_SOURCE_DIR};QT_QPA_PLATFORM=offscreen;PYTHONUNBUFFERED=")

function(orvan_tests prefix)
  if(NOT ORVAN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "QT" "" "LINKS" ${ARGN})
  set(pch ${ORVAN_TEST_PCH})
  if(ARG_QT)
    set(pch QT ${ORVAN_QT_TEST_PCH})
  endif()
  # The shared main, compiled once for every program.
  if(NOT TARGET orvan_testmain)
    add_library(orvan_testmain STATIC ${PROJECT_SOURCE_DIR}/cmake/testmain/main.cpp)
    target_include_directories(orvan_testmain PUBLIC ${PROJECT_SOURCE_DIR}/cmake/testmain)
    target_link_libraries(orvan_testmain PUBLIC GTest::gtest)
    orvan_test_code(orvan_testmain test ${ORVAN_TEST_PCH})
  endif()
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  set(links ${ARG_LINKS} GTest::gtest GTest::gmock orvan_testmain)
  if(support)
    add_library(${prefix}_testsupport STATIC ${support})
    # In groups, as the libraries (tests/support/unity-groups.txt, see orvan_unity_groups).
    orvan_unity_groups(${prefix}_testsupport ${support} FOLDER ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
    target_include_directories(${prefix}_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
    target_link_libraries(${prefix}_testsupport PUBLIC ${links})
    orvan_test_code(${prefix}_testsupport test ${pch})
    list(APPEND links ${prefix}_testsupport)
  endif()
  set(program ${prefix}_tests)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    set(name ${prefix}_${base})
    file(STRINGS ${t} head LIMIT_COUNT 3)
    list(GET head 0 first)
    set(label unit)
    if(first MATCHES "^// ctest label: thread")
      set(label thread)
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${t})
    if(head MATCHES "// ctest program: own")
      add_executable(${name} ${t})
      target_link_libraries(${name} PRIVATE ${links})
      orvan_test_code(${name} test ${pch})
      set(command ${name} --test_file=${rel})
    else()
      if(NOT TARGET ${program})
        add_executable(${program})
        target_link_libraries(${program} PRIVATE ${links})
        set_target_properties(${program} PROPERTIES ORVAN_CODE test)
      endif()
      add_library(${name} OBJECT ${t})
      target_link_libraries(${name} PRIVATE ${links})
      orvan_test_code(${name} test ${pch})
      target_link_libraries(${program} PRIVATE ${name})
      set(command ${program} --test_file=${rel})
      if(ORVAN_UNITY_BUILD AND NOT head MATCHES "// ctest batch: own")
        orvan_test_settings(${name} settings)
        set_property(GLOBAL PROPERTY ORVAN_TEST_SETTINGS_${name} "${settings}")
        set_property(GLOBAL APPEND PROPERTY ORVAN_TEST_BATCHABLE_${prefix} ${name})
      endif()
    endif()
    set_property(GLOBAL PROPERTY ORVAN_TEST_COMMAND_${name} ${command})
    add_test(NAME ${name} COMMAND ${command})
    set_tests_properties(${name} PROPERTIES LABELS ${label} ENVIRONMENT "${ORVAN_TEST_ENVIRONMENT}")
  endforeach()
  if(ORVAN_UNITY_BUILD)
    # The batches are made once the folder's own settings of its test files
    # are known: at the end of the folder's CMakeLists.txt.
    cmake_language(EVAL CODE
      "cmake_language(DEFER CALL orvan_test_batches [[${prefix}]] [[${pch}]] [[${links}]])")
  endif()
endfunction()

# What a test file's object library was given beyond what every test file
# of its program gets that changes how it compiles: the folder's
# CMakeLists.txt may add link libraries, include folders, definitions,
# options or sources by the file's name.  Two additions leave the compile
# alone, so they do not count: a build-order dependency (a loadable module
# the file's cases open), and a link library marked ORVAN_TEST_MODULE (test
# code of a module whose include folder holds only headers no other folder
# has); the batch that holds the file takes them over (orvan_test_batches).
function(orvan_test_settings name out)
  set(settings "")
  foreach(p LINK_LIBRARIES INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS SOURCES)
    get_target_property(v ${name} ${p})
    if(p STREQUAL "LINK_LIBRARIES" AND v)
      set(kept "")
      foreach(l IN LISTS v)
        if(TARGET ${l})
          get_target_property(module ${l} ORVAN_TEST_MODULE)
          if(module)
            continue()
          endif()
        endif()
        list(APPEND kept ${l})
      endforeach()
      set(v "${kept}")
    endif()
    string(APPEND settings "${p}=${v}|")
  endforeach()
  set(${out} "${settings}" PARENT_SCOPE)
endfunction()

# The build-order dependencies and test-module link libraries of test file
# targets <names...> (see orvan_test_settings), given to <target>.
function(orvan_test_batch_extras target)
  foreach(name ${ARGN})
    get_target_property(deps ${name} MANUALLY_ADDED_DEPENDENCIES)
    if(deps)
      add_dependencies(${target} ${deps})
    endif()
    get_target_property(libs ${name} LINK_LIBRARIES)
    foreach(l IN LISTS libs)
      if(TARGET ${l})
        get_target_property(module ${l} ORVAN_TEST_MODULE)
        if(module)
          target_link_libraries(${target} PRIVATE ${l})
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# orvan_test_batches(<prefix> <pch> <links>): with ORVAN_UNITY_BUILD, the test files
# of <prefix>_tests are compiled ORVAN_TEST_BATCH at a time, each batch one
# translation unit written by cmake/testbatch.py (each file in a namespace of
# its own, its headers above them all), so the headers and templates the
# files share are compiled once per batch, not once per file: about half of
# what test code costs.  Files that got nothing of their own form batches
# together; files whose folder gave them settings of their own (link
# libraries, include folders, definitions, options: an oracle's library,
# say) form batches with the files given the same
# settings, compiled with those settings.  A file stays a translation unit of
# its own when no other file has its settings, when its folder added sources
# to its target, or when its first lines hold "// ctest batch: own" (it
# declares names that must stay global).  The file's own object library
# keeps it as a header, so the folder's settings by name still find a target.
function(orvan_test_batches prefix pch links)
  get_property(names GLOBAL PROPERTY ORVAN_TEST_BATCHABLE_${prefix})
  set(kinds "")
  foreach(name ${names})
    orvan_test_settings(${name} now)
    get_property(then GLOBAL PROPERTY ORVAN_TEST_SETTINGS_${name})
    get_target_property(src ${name} SOURCES)
    list(LENGTH src sources)
    if(NOT sources EQUAL 1)
      continue()
    endif()
    if(now STREQUAL then)
      set(kind plain)
    else()
      # The settings without the file itself name the kind.
      string(REPLACE "SOURCES=${src}|" "" kind "${now}")
      string(MD5 kind "${kind}")
    endif()
    if(NOT kind IN_LIST kinds)
      list(APPEND kinds ${kind})
      set(first_${kind} ${name})
      set(files_${kind} "")
      set(names_${kind} "")
    endif()
    list(APPEND files_${kind} ${src})
    list(APPEND names_${kind} ${name})
  endforeach()
  set(batch 0)
  foreach(kind ${kinds})
    set(files ${files_${kind}})
    list(LENGTH files count)
    if(count LESS 2)
      continue()
    endif()
    set(start 0)
    while(start LESS count)
      list(SUBLIST files ${start} ${ORVAN_TEST_BATCH} members)
      list(SUBLIST names_${kind} ${start} ${ORVAN_TEST_BATCH} member_names)
      list(LENGTH members size)
      if(size LESS 2 AND NOT kind STREQUAL "plain")
        break()  # the last file of its kind stays a translation unit of its own
      endif()
      set(unity ${CMAKE_CURRENT_BINARY_DIR}/testbatch/${prefix}_batch${batch}.cpp)
      add_custom_command(OUTPUT ${unity}
        COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/cmake/testbatch.py ${unity} ${members}
        DEPENDS ${PROJECT_SOURCE_DIR}/cmake/testbatch.py ${members}
        COMMENT "Batching test files of ${prefix}_tests (batch ${batch})" VERBATIM)
      set_source_files_properties(${members} PROPERTIES HEADER_FILE_ONLY ON)
      set(target ${prefix}_testbatch${batch})
      add_library(${target} OBJECT ${unity})
      target_link_libraries(${target} PRIVATE ${links})
      orvan_test_code(${target} test ${pch})
      if(NOT kind STREQUAL "plain")
        # The settings the folder gave every file of the kind.
        foreach(p LINK_LIBRARIES INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
          get_target_property(v ${first_${kind}} ${p})
          if(v)
            set_property(TARGET ${target} PROPERTY ${p} "${v}")
          endif()
        endforeach()
      endif()
      orvan_test_batch_extras(${target} ${member_names})
      target_link_libraries(${prefix}_tests PRIVATE ${target})
      math(EXPR batch "${batch} + 1")
      math(EXPR start "${start} + ${ORVAN_TEST_BATCH}")
    endwhile()
  endforeach()
endfunction()

function(orvan_test_command test var)
  get_property(command GLOBAL PROPERTY ORVAN_TEST_COMMAND_${test})
  if(NOT command)
    message(FATAL_ERROR "orvan_test_command: ${test} is not a test of orvan_tests")
  endif()
  set(${var} ${command} PARENT_SCOPE)
endfunction()

# orvan_benchmarks(<prefix> [QT] [LINKS libs...])
#   One Google Benchmark program per bench/*.cpp file of the current directory;
#   files under bench/support/ form a static helper library linked into each.
#   QT as for orvan_tests.
function(orvan_benchmarks prefix)
  if(NOT ORVAN_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "QT" "" "LINKS" ${ARGN})
  set(pch ${ORVAN_BENCH_PCH})
  if(ARG_QT)
    set(pch QT ${ORVAN_QT_BENCH_PCH})
  endif()
  set(links ${ARG_LINKS} benchmark::benchmark benchmark::benchmark_main)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/support/*.cpp)
  if(support)
    add_library(${prefix}_benchsupport STATIC ${support})
    target_include_directories(${prefix}_benchsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/bench/support)
    target_link_libraries(${prefix}_benchsupport PUBLIC ${links})
    orvan_test_code(${prefix}_benchsupport bench ${pch})
    list(APPEND links ${prefix}_benchsupport)
  endif()
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
  foreach(b ${benches})
    get_filename_component(base ${b} NAME_WE)
    add_executable(${prefix}_bench_${base} ${b})
    orvan_test_code(${prefix}_bench_${base} bench ${pch})
    target_link_libraries(${prefix}_bench_${base} PRIVATE ${links})
  endforeach()
endfunction()
