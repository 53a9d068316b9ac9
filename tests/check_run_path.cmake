# Checks that the run path (DT_RPATH and DT_RUNPATH) of a built program or
# library names no folder relative to the current one: every entry is an
# absolute folder or starts with $ORIGIN. An empty entry, as in "$ORIGIN:",
# makes the loader search the current folder.
#
#   cmake -DREADELF=<readelf> -DFILE=<file> -P check_run_path.cmake
if(NOT READELF OR NOT FILE)
  message(FATAL_ERROR "usage: cmake -DREADELF=<readelf> -DFILE=<file> -P check_run_path.cmake")
endif()
execute_process(COMMAND ${READELF} -d ${FILE} OUTPUT_VARIABLE dynamic ERROR_VARIABLE error
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${READELF} cannot read ${FILE}: ${error}")
endif()

string(REGEX MATCHALL "\\((RPATH|RUNPATH)\\)[^\n]*" lines "${dynamic}")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "\\[([^]]*)\\]")
    message(FATAL_ERROR "${FILE}: unreadable run path line: ${line}")
  endif()
  set(run_path "${CMAKE_MATCH_1}")
  if(run_path STREQUAL "" OR run_path MATCHES "(^:|::|:$)")
    message(FATAL_ERROR "${FILE}: the run path '${run_path}' has an empty entry")
  endif()
  string(REPLACE ":" ";" entries "${run_path}")
  foreach(entry IN LISTS entries)
    if(NOT entry MATCHES "^(/|\\$ORIGIN(/|$)|\\$\\{ORIGIN\\}(/|$))")
      message(FATAL_ERROR "${FILE}: the run path '${run_path}' has the relative entry '${entry}'")
    endif()
  endforeach()
  message(STATUS "${FILE}: run path '${run_path}'")
endforeach()
