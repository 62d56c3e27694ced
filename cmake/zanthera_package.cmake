# zanthera_package(NAME
#   [SOURCES file.cpp ...]          library sources (none: header-only)
#   [TESTS a_test.cpp ...]          unit tests: no root, no network beyond loopback
#   [INTEGRATION_TESTS b_test.cpp ...] tests that need root, namespaces or real servers
#   [DEPS target ...]               public link dependencies
#   [TEST_DEPS target ...])         extra link dependencies of the tests
#
# Declares the library zanthera_NAME (alias zanthera::NAME) in the current
# directory, and one test executable per test kind, registered with CTest under
# the labels "unit" and "integration".

set(ZANTHERA_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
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

# Several people edit packages side by side in one tree; a file listed before
# it is written should not break everyone's configure. Outside CI a missing
# file is dropped with a warning; in CI (ZANTHERA_WERROR) it is an error.
function(_zanthera_existing out)
  set(kept)
  foreach(f IN LISTS ARGN)
    if(IS_ABSOLUTE "${f}")
      set(p "${f}")
    else()
      set(p "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
    endif()
    if(EXISTS "${p}" OR "${f}" MATCHES "^\\$<" OR "${f}" MATCHES "${CMAKE_BINARY_DIR}")
      list(APPEND kept "${f}")
    elseif(ZANTHERA_WERROR)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: listed file ${f} does not exist")
    else()
      message(WARNING "${CMAKE_CURRENT_SOURCE_DIR}: skipping missing file ${f}")
    endif()
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

function(zanthera_package name)
  cmake_parse_arguments(PKG "" "" "SOURCES;TESTS;INTEGRATION_TESTS;DEPS;TEST_DEPS" ${ARGN})
  _zanthera_existing(PKG_SOURCES ${PKG_SOURCES})
  _zanthera_existing(PKG_TESTS ${PKG_TESTS})
  _zanthera_existing(PKG_INTEGRATION_TESTS ${PKG_INTEGRATION_TESTS})
  set(lib zanthera_${name})
  if(PKG_SOURCES)
    add_library(${lib} STATIC ${PKG_SOURCES})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${PKG_DEPS})
    zanthera_warnings(${lib})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${PKG_DEPS})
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
        target_link_libraries(${exe} PRIVATE ${lib} ${PKG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
        zanthera_warnings(${exe})
        # Integration tests of one package share machine-wide things (process
        # names, namespaces, ports), so they run one at a time; different
        # packages still run side by side.
        if(kind STREQUAL "integration")
          set(lock_props RESOURCE_LOCK zanthera-${name})
        else()
          set(lock_props)
        endif()
        gtest_discover_tests(${exe}
          WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
          PROPERTIES LABELS ${kind} ${lock_props}
          DISCOVERY_TIMEOUT 60)
      endif()
    endforeach()
  endif()
endfunction()

include(GoogleTest)
