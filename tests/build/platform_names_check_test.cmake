# The platform names check against a small tree of its own: a tree whose Windows code is
# named "_win" passes; a portable name on a file that includes a system Windows header or
# one of our "_win" headers, a header that does, and a "_posix" stand-in with no "_win"
# file beside it each fail, named with their file.
#   cmake -DCHECK=<platform_names_check.cmake> -DSCRATCH=<folder> -P platform_names_check_test.cmake

cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/check_test_helpers.cmake)

file(REMOVE_RECURSE ${SCRATCH})
write(good/extractor/foundation/sha256.h "#include <span>")
write(good/extractor/foundation/sha256_win.cpp "#include \"extractor/foundation/sha256.h\"\n#include <windows.h>\n#include <bcrypt.h>")
write(good/extractor/foundation/sha256_posix.cpp "#include \"extractor/foundation/sha256.h\"")
write(good/common/owned_handle_win.h "#include <windows.h>")
write(good/launcher/launcher_files_win.cpp "#include \"common/owned_handle_win.h\"")
write(good/extractor/entry/win_main.cpp "#include <windows.h>")
write(good/extractor/updates/network/update_download_win.cpp "#include <winhttp.h>")
run_check(${SCRATCH}/good result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a tree named by platform failed:\n${output}")
endif()

file(COPY ${SCRATCH}/good/ DESTINATION ${SCRATCH}/bad)
write(bad/extractor/foundation/sha256_posix.cpp "  #  include <windows.h>")
write(bad/launcher/launcher_files.cpp "#include \"common/owned_handle_win.h\"")
write(bad/extractor/ui/task_dialog_call.h "#include <commctrl.h>")
write(bad/extractor/archive/archive_hard_link_posix.cpp "#include \"extractor/archive/archive_hard_link.h\"")
write(bad/extractor/updates/application/update_finish.cpp "#include <windows.h>")
run_check(${SCRATCH}/bad result output)
if(result EQUAL 0)
  message(FATAL_ERROR "misnamed files passed the check:\n${output}")
endif()
expect_named("${output}"
    "extractor/foundation/sha256_posix.cpp: #  include <windows.h> in a file not named \"_win\""
    "launcher/launcher_files.cpp: #include \"common/owned_handle_win.h\" in a file not named \"_win\""
    "extractor/ui/task_dialog_call.h: #include <commctrl.h> in a file not named \"_win\""
    "extractor/archive/archive_hard_link_posix.cpp: a \"_posix\" stand-in without extractor/archive/archive_hard_link_win.cpp beside it"
    "extractor/updates/application/update_finish.cpp: #include <windows.h> in a file not named \"_win\""
    "5 finding(s) of a file misnamed")
expect_not_named("${output}" "win_main.cpp" "_win.cpp:")
message(STATUS "the platform names check names each misnamed file")
