# What a source check's test shares: the script needs CHECK (the check),
# SOURCE_DIR (the real tree) and WORK (emptied here, for the planted tree).
foreach(required CHECK SOURCE_DIR WORK)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${CMAKE_SCRIPT_MODE_FILE} needs -D${required}=")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")

# The two runs of a source check's test: over a planted tree it exits 1 and
# prints exactly `want`; over the real tree it exits 0 (else `what` and its
# findings fail the test).
function(zanthera_check_planted_and_tree check work source_dir want what)
  execute_process(COMMAND ${check} ${work} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 1 OR NOT out STREQUAL want)
    message(FATAL_ERROR "planted tree: exit ${rc}, want 1; got\n${out}${err}\nwant\n${want}")
  endif()
  execute_process(COMMAND ${check} ${source_dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what}:\n${out}${err}")
  endif()
endfunction()
