# Checks of the include roots (zanthera_include_root), run by CTest:
#   cmake -DWORK=dir -DCMAKE_HELPERS=cmake-dir [-DGENERATOR=g] [-DCXX=compiler]
#         -P include_root_test.cmake
# Builds a small tree of packages under WORK once per case, in unity batches
# as the real tree is built, and checks that a target compiles exactly the
# includes its declarations allow: its own package (sub-folders included),
# what it declares, and what those declare PUBLIC; not an undeclared package,
# not a dependency's private one, and not a package nested in a declared
# package's directory.

set(src "${WORK}/tree")
if(NOT GENERATOR)
  set(GENERATOR Ninja)
endif()
set(compiler "")
if(CXX)
  set(compiler "-DCMAKE_CXX_COMPILER=${CXX}")
endif()
file(REMOVE_RECURSE "${WORK}")

function(_za_put path text)
  file(WRITE "${src}/${path}" "${text}")
endfunction()

_za_put(CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(include_roots CXX)
set(CMAKE_CXX_STANDARD 17)
include(\${HELPERS}/build_cost.cmake)
include(\${HELPERS}/zanthera_package.cmake)
foreach(d low mid high outer outer/inner user)
  add_subdirectory(packages/\${d})
endforeach()
zanthera_unity_batches()
")
foreach(p low mid inner)
  set(dir ${p})
  if(p STREQUAL "inner")
    set(dir outer/inner)
  endif()
  _za_put(packages/${dir}/CMakeLists.txt "zanthera_package(${p} SOURCES ${p}.cpp ${p}_more.cpp)\n")
  _za_put(packages/${dir}/${p}.h "#pragma once\nint ${p}();\n")
  _za_put(packages/${dir}/${p}.cpp "#include \"packages/${dir}/${p}.h\"\nint ${p}() { return 1; }\n")
  _za_put(packages/${dir}/${p}_more.cpp "#include \"packages/${dir}/${p}.h\"\nint ${p}_more() { return ${p}(); }\n")
endforeach()
# high uses low privately; outer has a sub-folder of its own and a package
# of its own nested in its directory.
_za_put(packages/high/CMakeLists.txt "zanthera_package(high SOURCES high.cpp DEPS zanthera::low)\n")
_za_put(packages/high/high.h "#pragma once\nint high();\n")
_za_put(packages/high/high.cpp "#include \"packages/high/high.h\"\n#include \"packages/low/low.h\"\nint high() { return low(); }\n")
_za_put(packages/outer/CMakeLists.txt "zanthera_package(outer SOURCES outer.cpp)\n")
_za_put(packages/outer/outer.h "#pragma once\n#include \"packages/outer/sub/part.h\"\n")
_za_put(packages/outer/sub/part.h "#pragma once\ninline int part() { return 2; }\n")
_za_put(packages/outer/outer.cpp "#include \"packages/outer/outer.h\"\nint outer() { return part(); }\n")
_za_put(packages/user/CMakeLists.txt "zanthera_package(user SOURCES user.cpp user_more.cpp DEPS \${USER_DEPS})\n")
_za_put(packages/user/user_more.cpp "int user_more() { return 0; }\n")

# case: the user's include, its declared dependencies, whether it compiles
set(cases
  "declared|packages/mid/mid.h|zanthera::mid|ON"
  "own sub-folder of a declared package|packages/outer/sub/part.h|zanthera::outer|ON"
  "undeclared package|packages/mid/mid.h|zanthera::high|OFF"
  "private dependency of a dependency|packages/low/low.h|zanthera::high|OFF"
  "package nested in a declared package's directory|packages/outer/inner/inner.h|zanthera::outer|OFF"
  "nested package declared itself|packages/outer/inner/inner.h|zanthera::inner|ON")
set(n 0)
set(failures "")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 what)
  list(GET c 1 include)
  list(GET c 2 deps)
  list(GET c 3 compiles)
  _za_put(packages/user/user.cpp "#include \"${include}\"\nint user() { return 0; }\n")
  set(bin "${WORK}/build${n}")
  math(EXPR n "${n} + 1")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${src}" -B "${bin}" -G "${GENERATOR}" ${compiler} -DHELPERS=${CMAKE_HELPERS}
                          "-DUSER_DEPS=${deps}" -DBUILD_TESTING=OFF
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what}: the configure step failed:\n${out}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${bin}" --target zanthera_user
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(compiles AND NOT rc EQUAL 0)
    list(APPEND failures "${what}: ${include} with ${deps} does not compile:\n${out}")
  elseif(NOT compiles AND rc EQUAL 0)
    list(APPEND failures "${what}: ${include} with ${deps} compiles")
  elseif(NOT compiles AND NOT out MATCHES "${include}: No such file or directory")
    list(APPEND failures "${what}: failed for another reason than the include:\n${out}")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
# The roots are links: removing them leaves the tree whole.
file(REMOVE_RECURSE "${WORK}/build0")
if(NOT EXISTS "${src}/packages/mid/mid.h")
  message(FATAL_ERROR "removing a build directory removed the tree it links to")
endif()
