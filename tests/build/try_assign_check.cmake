# Errors passed on by hand where HM_TRY_ASSIGN (extractor/foundation/error.h) says the
# same in one line: the written-out pair
#   auto x = f();
#   if (!x) return fail(x.error());
# (one line or two, with or without braces round the return). The folders and files of
# the list below have been converted; the check names each pair that appears in one of
# them again with its file and line, and fails. A pair that maps, wraps or inspects the
# error first is not this pair and passes. Run as a script:
#   cmake -DSOURCE_ROOT=<tree> [-DCOVERED=<path,...>] [-DEXCEPTED=<glob,...>] -P try_assign_check.cmake
# COVERED and EXCEPTED (paths relative to the tree, comma-separated) replace the lists
# below, for the check's own test.

cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/check_report.cmake)

# The converted part of the tree: a folder stands for every source in it (and below it),
# a file for itself. The list grows as folders are converted.
set(covered
  extractor/archive
  extractor/ui
  extractor/entry
  extractor/foundation
  extractor/updates
  extractor/installer
  extractor/integration)
# Sources inside the covered folders that are not converted yet (none now: one that has to
# wait is named here with the reason).
set(excepted)

if(NOT DEFINED SOURCE_ROOT)
  message(FATAL_ERROR "try-assign: pass -DSOURCE_ROOT=<source tree>")
endif()
if(DEFINED COVERED)
  string(REPLACE "," ";" covered "${COVERED}")
endif()
if(DEFINED EXCEPTED)
  string(REPLACE "," ";" excepted "${EXCEPTED}")
endif()

set(problems "")

# A path of the list that names nothing, or an exception that matches nothing, would
# silently leave sources unchecked (after a rename, say): both fail.
set(files "")
foreach(path ${covered})
  if(IS_DIRECTORY ${SOURCE_ROOT}/${path})
    file(GLOB_RECURSE found RELATIVE ${SOURCE_ROOT} ${SOURCE_ROOT}/${path}/*.h ${SOURCE_ROOT}/${path}/*.cpp)
    list(APPEND files ${found})
  elseif(EXISTS ${SOURCE_ROOT}/${path})
    list(APPEND files ${path})
  else()
    list(APPEND problems "${path}: listed as converted but not in the tree")
  endif()
endforeach()
foreach(pattern ${excepted})
  file(GLOB skipped RELATIVE ${SOURCE_ROOT} ${SOURCE_ROOT}/${pattern})
  if(NOT skipped)
    list(APPEND problems "${pattern}: listed as not converted but matches no source")
  endif()
  list(REMOVE_ITEM files ${skipped})
endforeach()
list(REMOVE_DUPLICATES files)
list(SORT files)

# Semicolons would split the text into a CMake list; a control character stands in.
string(ASCII 1 semicolon)
set(ws "[ \t\r\n]*")
set(id "[A-Za-z_][A-Za-z0-9_]*")
set(pair "(^|[^A-Za-z0-9_])auto[ \t\r\n]+(${id})${ws}=[^${semicolon}]*${semicolon}${ws}if${ws}\\(${ws}!${ws}(${id})${ws}\\)${ws}[{]?${ws}return[ \t\r\n]+(::)?(hm::)?fail${ws}\\(${ws}(${id})\\.error\\(\\)${ws}\\)")

foreach(source ${files})
  file(READ ${SOURCE_ROOT}/${source} text)
  string(REPLACE ";" "${semicolon}" text "${text}")
  set(rest "${text}")
  set(offset 0)
  while(rest MATCHES "${pair}")
    set(before "${CMAKE_MATCH_1}")
    set(declared ${CMAKE_MATCH_2})
    set(tested ${CMAKE_MATCH_3})
    set(failed ${CMAKE_MATCH_6})
    set(found "${CMAKE_MATCH_0}")
    string(FIND "${rest}" "${found}" at)
    math(EXPR position "${offset} + ${at}")
    if(declared STREQUAL tested AND tested STREQUAL failed)
      string(SUBSTRING "${text}" 0 ${position} head)
      string(REGEX MATCHALL "\n" newlines "${head}${before}")
      list(LENGTH newlines line)
      math(EXPR line "${line} + 1")
      list(APPEND problems
        "${source}:${line}: \"auto ${declared} = ...\" then \"if (!${declared}) return fail(${declared}.error())\": write HM_TRY_ASSIGN(auto ${declared}, ...)")
    endif()
    # On past the "auto" of this match: the next pair may begin inside it.
    string(LENGTH "${before}auto" skip)
    math(EXPR skip "${at} + ${skip}")
    string(SUBSTRING "${rest}" ${skip} -1 rest)
    math(EXPR offset "${offset} + ${skip}")
  endwhile()
endforeach()

report_findings(try-assign problems "problem(s) in the converted sources")
list(LENGTH files checked)
message(STATUS "try-assign: ${checked} converted sources pass their errors on through HM_TRY_ASSIGN")
