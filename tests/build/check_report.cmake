# How the source checks of tests/build end: each finding on a line of its own under the
# check's name, then one failing line with their count; nothing when there is none.
#   report_findings(<check name> <variable holding the findings> <what the count counts>)
function(report_findings check findings what)
  if(${findings})
    list(LENGTH ${findings} count)
    foreach(finding ${${findings}})
      message(NOTICE "${check}: ${finding}")
    endforeach()
    message(FATAL_ERROR "${check}: ${count} ${what}")
  endif()
endfunction()
