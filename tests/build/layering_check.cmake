# The one-way layering of the product folders, checked on the sources and on the CMake
# link graph. Run as a script:
#   cmake -DSOURCE_ROOT=<tree> -DLINKS=<file> -P layering_check.cmake
# LINKS holds one line per product library, "<library>=<folder>=<linked,libraries>", as
# tests/build/CMakeLists.txt writes it at configure time. Every quoted include of
# "extractor/<folder>/...", "launcher/..." or "common/..." and every link between product
# libraries must follow an edge of the table below; each one that does not is named with
# its file (or library) and its edge, and the script fails.

cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/check_report.cmake)

# Which folders each folder may use besides itself. Lower layers are listed in full, so
# a new include that points down needs no edit here, and one that points up, sideways
# between installer and updates, or from the launcher into the extractor fails. The
# updates folder is split into rooms, each a folder of its own: preparation uses the
# network (downloads, addresses) and the prepared-update document; application uses only
# the document; program entry reaches the two modes. So is the integration folder: the
# uninstall manifest (with the shortcut rule its reader judges by) at the bottom, the shell
# (the machine record, the tool runner, shortcuts, the registry entry) above it, the
# temporary copies and Windows integration beside each other above the shell, and the
# uninstall and the registration modes on top, which only program entry reaches.
set(integration_services extractor/integration/windows_integration extractor/integration/temporary_copies
  extractor/integration/shell extractor/integration/manifest)
set(integration_rooms extractor/integration/uninstall extractor/integration/registration ${integration_services})
set(allowed_extractor/entry extractor/installer extractor/updates/preparation extractor/updates/application ${integration_rooms} extractor/ui extractor/archive extractor/foundation common)
set(allowed_extractor/installer ${integration_services} extractor/ui extractor/archive extractor/foundation common)
set(allowed_extractor/updates/preparation extractor/updates/network extractor/updates/prepared_update ${integration_services} extractor/ui extractor/archive extractor/foundation common)
set(allowed_extractor/updates/application extractor/updates/prepared_update ${integration_services} extractor/ui extractor/archive extractor/foundation common)
set(allowed_extractor/updates/network ${integration_services} extractor/ui extractor/archive extractor/foundation common)
set(allowed_extractor/updates/prepared_update ${integration_services} extractor/ui extractor/archive extractor/foundation common)
set(allowed_extractor/integration/uninstall extractor/integration/windows_integration extractor/integration/temporary_copies extractor/integration/shell extractor/integration/manifest extractor/ui extractor/archive extractor/foundation common)
set(allowed_extractor/integration/registration extractor/integration/windows_integration extractor/integration/temporary_copies extractor/integration/shell extractor/integration/manifest extractor/ui extractor/archive extractor/foundation common)
set(allowed_extractor/integration/windows_integration extractor/integration/shell extractor/integration/manifest extractor/ui extractor/archive extractor/foundation common)
set(allowed_extractor/integration/temporary_copies extractor/integration/shell extractor/integration/manifest extractor/ui extractor/archive extractor/foundation common)
set(allowed_extractor/integration/shell extractor/integration/manifest extractor/ui extractor/archive extractor/foundation common)
set(allowed_extractor/integration/manifest extractor/ui extractor/archive extractor/foundation common)
set(allowed_extractor/ui extractor/archive extractor/foundation common)
set(allowed_extractor/archive extractor/foundation common)
set(allowed_extractor/foundation common)
set(allowed_launcher common)
set(allowed_common "")
set(known_folders extractor/entry extractor/installer extractor/updates/preparation
  extractor/updates/application extractor/updates/network extractor/updates/prepared_update
  ${integration_rooms} extractor/ui extractor/archive extractor/foundation launcher common)

if(NOT DEFINED SOURCE_ROOT)
  message(FATAL_ERROR "layering: pass -DSOURCE_ROOT=<source tree>")
endif()

set(violations "")

# The folder a path (relative to the source root) belongs to, or "" outside the product.
# Inside extractor/updates and extractor/integration that is the room; a file directly in
# one of those two belongs to the folder itself, which the table does not know.
function(folder_of path out)
  if(path MATCHES "^(extractor/(updates|integration)/[A-Za-z0-9_]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  elseif(path MATCHES "^(extractor/[A-Za-z0-9_]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  elseif(path MATCHES "^(launcher|common)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# Appends a violation unless `from` may use `to`.
macro(check_edge what from to)
  if(NOT "${from}" STREQUAL "${to}")
    if(NOT "${from}" IN_LIST known_folders)
      list(APPEND violations "${what}: folder ${from} is not in the layering table")
    elseif(NOT "${to}" IN_LIST known_folders)
      list(APPEND violations "${what}: edge ${from} -> ${to} (folder ${to} is not in the layering table)")
    elseif(NOT "${to}" IN_LIST allowed_${from})
      list(APPEND violations "${what}: edge ${from} -> ${to} is not allowed")
    endif()
  endif()
endmacro()

file(GLOB_RECURSE sources RELATIVE ${SOURCE_ROOT}
  ${SOURCE_ROOT}/extractor/*.h ${SOURCE_ROOT}/extractor/*.hpp ${SOURCE_ROOT}/extractor/*.cpp
  ${SOURCE_ROOT}/extractor/*.c ${SOURCE_ROOT}/extractor/*.def ${SOURCE_ROOT}/extractor/*.inc
  ${SOURCE_ROOT}/launcher/*.h ${SOURCE_ROOT}/launcher/*.cpp ${SOURCE_ROOT}/launcher/*.c
  ${SOURCE_ROOT}/common/*.h ${SOURCE_ROOT}/common/*.cpp ${SOURCE_ROOT}/common/*.c)
list(SORT sources)
set(checked 0)
set(unplaced "")
foreach(source ${sources})
  folder_of(${source} from)
  if(NOT from IN_LIST known_folders AND NOT from IN_LIST unplaced)
    list(APPEND unplaced ${from})
    list(APPEND violations "${source}: folder ${from} is not in the layering table")
  endif()
  file(STRINGS ${SOURCE_ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(target ${CMAKE_MATCH_1})
      folder_of(${target} to)
      if(to)
        math(EXPR checked "${checked} + 1")
        check_edge("${source} includes \"${target}\"" ${from} ${to})
      endif()
    endif()
  endforeach()
endforeach()

if(DEFINED LINKS)
  file(STRINGS ${LINKS} libraries)
  set(library_names "")
  foreach(entry ${libraries})
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 folder)
    set(folder_of_${name} ${folder})
    list(APPEND library_names ${name})
  endforeach()
  foreach(entry ${libraries})
    string(FIND "${entry}" "=" first)
    string(SUBSTRING "${entry}" 0 ${first} name)
    string(LENGTH "${name}=${folder_of_${name}}=" head)
    string(SUBSTRING "${entry}" ${head} -1 linked)
    string(REPLACE "," ";" linked "${linked}")
    foreach(dependency ${linked})
      if(dependency IN_LIST library_names)
        check_edge("library ${name} links ${dependency}" ${folder_of_${name}} ${folder_of_${dependency}})
      endif()
    endforeach()
  endforeach()
endif()

report_findings(layering violations "edge(s) break the one-way order")
message(STATUS "layering: ${checked} includes and the library links follow the table")
