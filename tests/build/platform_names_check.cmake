# Windows code is told by its file name, which is all the two builds look at: the Windows
# build leaves out "<name>_posix" files, the native build takes every file that is not a
# "<name>_win" one or a program entry point (win_main.cpp). So a source or header of the
# product folders that includes a Windows header (a system one, or one of ours named
# "_win") must be named "_win" itself, and a "_posix" stand-in needs the "_win" file it
# stands in for beside it. Each file that breaks either rule is named, and the check
# fails. Run as a script (the native build runs it when it is configured):
#   cmake -DSOURCE_ROOT=<tree> -P platform_names_check.cmake

cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/check_report.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/windows_headers.cmake)

if(NOT DEFINED SOURCE_ROOT)
  message(FATAL_ERROR "platform names: pass -DSOURCE_ROOT=<source tree>")
endif()


file(GLOB_RECURSE sources RELATIVE ${SOURCE_ROOT}
  ${SOURCE_ROOT}/extractor/*.h ${SOURCE_ROOT}/extractor/*.cpp ${SOURCE_ROOT}/extractor/*.c
  ${SOURCE_ROOT}/launcher/*.h ${SOURCE_ROOT}/launcher/*.cpp ${SOURCE_ROOT}/launcher/*.c
  ${SOURCE_ROOT}/common/*.h ${SOURCE_ROOT}/common/*.cpp ${SOURCE_ROOT}/common/*.c)
list(SORT sources)

set(problems "")
foreach(source ${sources})
  get_filename_component(dir ${source} DIRECTORY)
  get_filename_component(stem ${source} NAME_WLE)
  get_filename_component(extension ${source} LAST_EXT)
  if(stem MATCHES "_win$" OR stem STREQUAL "win_main")
    continue()
  endif()
  if(stem MATCHES "^(.+)_posix$")
    set(windows_file ${dir}/${CMAKE_MATCH_1}_win${extension})
    if(NOT EXISTS ${SOURCE_ROOT}/${windows_file})
      list(APPEND problems "${source}: a \"_posix\" stand-in without ${windows_file} beside it")
    endif()
  endif()
  file(STRINGS ${SOURCE_ROOT}/${source} includes REGEX "${hm_windows_include_regex}")
  foreach(line ${includes})
    string(STRIP "${line}" line)
    list(APPEND problems "${source}: ${line} in a file not named \"_win\"")
  endforeach()
endforeach()

report_findings("platform names" problems "finding(s) of a file misnamed for its platform")
list(LENGTH sources count)
message(STATUS "platform names: ${count} files carry the name of the platform they need")
