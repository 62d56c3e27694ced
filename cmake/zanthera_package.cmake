# zanthera_package(NAME
#   [SOURCES file.cpp ...]          library sources (none: header-only)
#   [TESTS a_test.cpp ...]          unit tests: no root, no network beyond loopback
#   [INTEGRATION_TESTS b_test.cpp ...] tests that need root, namespaces or real servers
#   [PUBLIC_DEPS target ...]        dependencies that the package's headers include
#   [DEPS target ...]               dependencies used only by its sources
#   [TEST_DEPS target ...]          extra link dependencies of the tests
#   [TSAN])                         its unit tests also run under ThreadSanitizer in CI
#
# Declares the library zanthera_NAME (alias zanthera::NAME) in the current
# directory, and one test executable per test kind, registered with CTest under
# the labels "unit" and "integration". Users of the library see PUBLIC_DEPS
# only, and each target's include directories show the packages it declares
# and no others (zanthera_include_root below); scripts/check-includes checks
# that every package include is declared and follows LAYERS.
# TSAN labels the unit tests "unit-tsan" and lists their program in
# tsan_targets.txt of the build directory, which .ci/run builds and runs in
# the tsan preset: the concurrent code's suites, not the whole tree (a
# ThreadSanitizer build costs about as much again as the normal one).

# Include roots. Code includes a package's headers by their path in the tree
# ("core/err.h"), yet no target sees the whole tree: each library has
# an include root of its own in the build directory that holds its directory
# alone (a symbolic link to it), and sees its dependencies' roots through the
# usual usage requirements (PUBLIC_DEPS for its users, DEPS for itself). An
# include of a package that the target does not declare fails to compile;
# scripts/check-includes names the declaration that is missing.
#
# zanthera_include_root(TARGET PUBLIC|PRIVATE|INTERFACE DIR ...) gives TARGET
# the root that shows the tree directories DIR ... (relative to the source
# root, or absolute) under their paths in the tree. Once per target.
function(zanthera_include_root target scope)
  set(root ${CMAKE_BINARY_DIR}/zanthera_include/${target})
  file(REMOVE_RECURSE ${root})  # removes links, never what they point to
  foreach(dir IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY ${CMAKE_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE abs)
    string(REGEX REPLACE "/$" "" abs "${abs}")
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    _zanthera_link_tree(${abs} ${root}/${rel})
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# Links DST to the directory SRC, leaving out the sub-directories of SRC that
# declare packages of their own (they have their own roots). Where there are
# such, the other entries are linked one by one and the configure step runs
# again when one is added.
function(_zanthera_link_tree src dst)
  get_filename_component(parent ${dst} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(GLOB_RECURSE nested LIST_DIRECTORIES false ${src}/*/CMakeLists.txt)
  if(NOT nested)
    file(CREATE_LINK ${src} ${dst} SYMBOLIC)
    return()
  endif()
  file(MAKE_DIRECTORY ${dst})
  file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${src} ${src}/*)
  foreach(e IN LISTS entries)
    if(NOT IS_DIRECTORY ${src}/${e})
      file(CREATE_LINK ${src}/${e} ${dst}/${e} SYMBOLIC)
    elseif(NOT EXISTS ${src}/${e}/CMakeLists.txt)
      _zanthera_link_tree(${src}/${e} ${dst}/${e})
    endif()
  endforeach()
endfunction()

# Every program links only the shared libraries it uses, with symbol tables
# the dynamic loader searches quickly (GNU hash, optimised string tables):
# the program is run for every command, so its start-up is paid each time.
add_link_options(LINKER:--as-needed LINKER:-O1 LINKER:--hash-style=gnu)

# zanthera_lookup_first(TARGET LIBRARY ...): names LIBRARY ... first among the
# program's libraries. The dynamic loader looks each symbol a library binds
# up through the libraries in the order the program names them, and most of
# the lookups at start are libcrypto's, protobuf's and the C++ library's for
# their own symbols: named first, each of those ends after one to three
# libraries instead of a dozen (a sixth of the program's start-up
# instructions). Which definition a symbol gets stays the same as long as no
# two of the program's libraries define it, which holds for these. Only for
# libraries the program uses anyway: they are kept even when nothing needs
# them.
function(zanthera_lookup_first target)
  target_link_options(${target} PRIVATE "LINKER:--push-state,--no-as-needed" ${ARGN} "LINKER:--pop-state")
endfunction()

set(ZANTHERA_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# In a unity batch every source but the first is an included file, for which
# GCC warns about coroutine frames and lambdas holding file-local types.
if(ZANTHERA_UNITY)
  list(APPEND ZANTHERA_WARNINGS -Wno-subobject-linkage)
endif()
# GCC 12 reports std::string concatenations as overlapping copies at -O2 and
# above (a known false positive of its -Wrestrict), which -Werror would turn
# into failed release builds.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ZANTHERA_WARNINGS -Wno-restrict)
endif()

function(zanthera_warnings target)
  target_compile_options(${target} PRIVATE ${ZANTHERA_WARNINGS})
  if(ZANTHERA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A listed file that does not exist fails the configure, so that a typo or a
# file left out of a commit never builds differently here and in CI.
function(_zanthera_existing out)
  foreach(f IN LISTS ARGN)
    if(IS_ABSOLUTE "${f}")
      set(p "${f}")
    else()
      set(p "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
    endif()
    if(NOT (EXISTS "${p}" OR "${f}" MATCHES "^\\$<" OR "${f}" MATCHES "${CMAKE_BINARY_DIR}"))
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: listed file ${f} does not exist")
    endif()
  endforeach()
  set(${out} "${ARGN}" PARENT_SCOPE)
endfunction()

function(zanthera_package name)
  cmake_parse_arguments(PKG "TSAN" "INTEGRATION_LOCK" "SOURCES;TESTS;INTEGRATION_TESTS;DEPS;PUBLIC_DEPS;TEST_DEPS" ${ARGN})
  _zanthera_existing(PKG_SOURCES ${PKG_SOURCES})
  _zanthera_existing(PKG_TESTS ${PKG_TESTS})
  _zanthera_existing(PKG_INTEGRATION_TESTS ${PKG_INTEGRATION_TESTS})
  set(lib zanthera_${name})
  # A package declared from a file of cmake/ lives where its sources are.
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(dir STREQUAL CMAKE_SOURCE_DIR)
    list(GET PKG_SOURCES 0 first)
    get_filename_component(dir "${first}" DIRECTORY)
  endif()
  if(PKG_SOURCES)
    add_library(${lib} STATIC ${PKG_SOURCES})
    zanthera_include_root(${lib} PUBLIC ${dir})
    target_link_libraries(${lib} PUBLIC ${PKG_PUBLIC_DEPS} PRIVATE ${PKG_DEPS})
    zanthera_warnings(${lib})
  else()
    add_library(${lib} INTERFACE)
    zanthera_include_root(${lib} INTERFACE ${dir})
    # A header-only package has no sources of its own to keep a dependency to.
    target_link_libraries(${lib} INTERFACE ${PKG_PUBLIC_DEPS} ${PKG_DEPS})
  endif()
  add_library(zanthera::${name} ALIAS ${lib})

  if(BUILD_TESTING)
    foreach(kind unit integration)
      if(kind STREQUAL "unit")
        set(files ${PKG_TESTS})
        set(exe ${name}_test)
      else()
        set(files ${PKG_INTEGRATION_TESTS})
        set(exe ${name}_integration_test)
      endif()
      if(files)
        add_executable(${exe} ${files})
        target_link_libraries(${exe} PRIVATE ${lib} ${PKG_DEPS} ${PKG_TEST_DEPS} GTest::gtest GTest::gmock zanthera::gtest_main)
        zanthera_warnings(${exe})
        # Integration tests of one package share machine-wide things (process
        # names, namespaces, ports), so they run one at a time; different
        # packages still run side by side unless they name one lock in common
        # (INTEGRATION_LOCK), as those using the machine-wide /run/wireguard do.
        if(kind STREQUAL "integration")
          set(lock zanthera-${name})
          if(PKG_INTEGRATION_LOCK)
            set(lock ${PKG_INTEGRATION_LOCK})
          endif()
          set(lock_props RESOURCE_LOCK ${lock})
        else()
          set(lock_props)
        endif()
        # One label (the discovered tests' properties cannot carry a list):
        # ctest's -L is a regular expression, so "unit-tsan" is selected by
        # both -L unit and -L tsan.
        set(label ${kind})
        if(kind STREQUAL "unit" AND PKG_TSAN)
          set(label unit-tsan)
          set_property(GLOBAL APPEND PROPERTY ZANTHERA_TSAN_TARGETS ${exe})
        endif()
        gtest_discover_tests(${exe}
          WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
          PROPERTIES LABELS ${label} ${lock_props}
          DISCOVERY_TIMEOUT 60)
      endif()
    endforeach()
  endif()
endfunction()

include(GoogleTest)

# Writes tsan_targets.txt (one test program a line) at the end of the
# configure step.
function(zanthera_write_tsan_targets)
  get_property(targets GLOBAL PROPERTY ZANTHERA_TSAN_TARGETS)
  list(JOIN targets "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/tsan_targets.txt "${text}\n")
endfunction()
