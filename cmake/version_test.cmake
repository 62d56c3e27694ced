# Checks of the version string, run by CTest.
#
# With -DPROGRAM: `PROGRAM --version` prints exactly one line
# "zanthera version VERSION+B", where B is BUILD when the configure step was
# given one, else the first eight hex digits of the commit SOURCE_DIR has
# checked out (asked of git here, independently of the stamp), or of the
# commit an archive stamped into BUILD_COMMIT.
#
# With -DSTAMP: the stamp's fallbacks on a tree that is no git checkout,
# made under WORK: "unknown" without anything to go by, the commit that an
# archive wrote into BUILD_COMMIT, and an unsubstituted BUILD_COMMIT (as a
# checkout holds it) ignored.

function(_za_expect_eq what got want)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${what}: got \"${got}\", want \"${want}\"")
  endif()
endfunction()

if(PROGRAM)
  if(BUILD)
    set(want_build "${BUILD}")
  else()
    find_program(git git REQUIRED)
    execute_process(COMMAND ${git} -C "${SOURCE_DIR}" log -1 --format=%H
                    OUTPUT_VARIABLE head RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0)
      string(SUBSTRING "${head}" 0 8 want_build)
    else()
      # A tree unpacked from an archive: its stamped commit, else "unknown"
      # (the fallback rows below check how BUILD_COMMIT is read).
      set(want_build "unknown")
      if(EXISTS "${SOURCE_DIR}/BUILD_COMMIT")
        file(READ "${SOURCE_DIR}/BUILD_COMMIT" archived LIMIT 128)
        if(archived MATCHES "^([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])")
          set(want_build "${CMAKE_MATCH_1}")
        endif()
      endif()
    endif()
  endif()
  execute_process(COMMAND "${PROGRAM}" --version OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  _za_expect_eq("exit status of --version" "${rc}" "0")
  _za_expect_eq("--version" "${out}" "zanthera version ${VERSION}+${want_build}\n")
  return()
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/tree")
# Without a checkout or a stamped archive.
set(cases "unknown|" "abcdef12|abcdef1234567890abcdef1234567890abcdef12\n" "unknown|$Format:%H$\n"
          "unknown|abc\n")
foreach(c IN LISTS cases)
  string(FIND "${c}" "|" bar)
  string(SUBSTRING "${c}" 0 ${bar} want)
  math(EXPR from "${bar} + 1")
  string(SUBSTRING "${c}" ${from} -1 content)
  file(REMOVE "${WORK}/tree/BUILD_COMMIT")
  if(NOT content STREQUAL "")
    file(WRITE "${WORK}/tree/BUILD_COMMIT" "${content}")
  endif()
  # GIT_CEILING_DIRECTORIES keeps git from finding the build tree's own
  # repository above WORK.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env GIT_CEILING_DIRECTORIES=${WORK}
                          ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK}/tree -DVERSION=${VERSION} -DPRINT=ON -P ${STAMP}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  _za_expect_eq("stamp with BUILD_COMMIT \"${content}\"" "${rc}|${out}" "0|${VERSION}+${want}\n")
endforeach()
# A given build part wins, and one the version rules cannot read is refused.
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK}/tree -DVERSION=${VERSION} -DBUILD=deb.3 -DPRINT=ON
                        -P ${STAMP}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
_za_expect_eq("stamp with BUILD deb.3" "${rc}|${out}" "0|${VERSION}+deb.3\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK}/tree -DVERSION=${VERSION} "-DBUILD=a b" -DPRINT=ON
                        -P ${STAMP}
                OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc)
if(rc EQUAL 0)
  message(FATAL_ERROR "stamp accepted the build part \"a b\"")
endif()
file(REMOVE_RECURSE "${WORK}")
