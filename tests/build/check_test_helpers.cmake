# What the tests of the source checks share: a scratch tree written file by file, a run
# of the check under test (${CHECK}) on it, and the findings its output must or must not
# name. ${SCRATCH} is the scratch folder.

function(write path text)
  file(WRITE ${SCRATCH}/${path} "${text}\n")
endfunction()

# Runs the check on `root`; further arguments are passed before -P (the lists).
function(run_check root out_result out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${root} ${ARGN} -P ${CHECK}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_text} "${output}" PARENT_SCOPE)
endfunction()

function(expect_named output)
  foreach(expected ${ARGN})
    string(FIND "${output}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the check did not name \"${expected}\":\n${output}")
    endif()
  endforeach()
endfunction()

function(expect_not_named output)
  foreach(unexpected ${ARGN})
    string(FIND "${output}" "${unexpected}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "the check named \"${unexpected}\":\n${output}")
    endif()
  endforeach()
endfunction()
