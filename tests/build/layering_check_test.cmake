# The layering check against a small tree of its own: a tree that keeps to the table
# passes; one upward include, one include between the sibling layers installer and
# updates, one of the network by update application and one upward between the rooms of
# updates, one upward include between the rooms of integration (the manifest reaching the
# shell) and one of a mode of integration by the installer, one launcher include of the
# extractor, one include of ours in common, a folder the table does not know (also a file
# of updates or of integration outside their rooms) and one upward link each fail, named
# with their file or library and their edge.
#   cmake -DCHECK=<layering_check.cmake> -DSCRATCH=<folder> -P layering_check_test.cmake

cmake_minimum_required(VERSION 3.25)

function(write path text)
  file(WRITE ${SCRATCH}/${path} "${text}\n")
endfunction()

function(run_check root links out_result out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${root} -DLINKS=${links} -P ${CHECK}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_text} "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
write(good/extractor/entry/main.cpp "#include \"extractor/updates/preparation/prepare_update_mode.h\"\n#include \"common/text.h\"")
write(good/extractor/updates/preparation/patch_chain.cpp "#include \"extractor/updates/network/update_download.h\"\n#include \"extractor/updates/prepared_update/prepared_update.h\"")
write(good/extractor/updates/application/update_finish.cpp "#include \"extractor/updates/prepared_update/prepared_update.h\"\n#include \"extractor/integration/shell/tool_runner.h\"")
write(good/extractor/integration/uninstall/uninstall_mode.cpp "#include \"extractor/integration/windows_integration/windows_integration.h\"\n#include \"extractor/integration/temporary_copies/cleanup_script.h\"\n#include \"extractor/ui/uninstall_confirmation.h\"")
write(good/extractor/integration/shell/shortcuts.cpp "#include \"extractor/integration/manifest/shortcut_names.h\"")
write(good/extractor/ui/dialog.cpp "#include \"extractor/foundation/error.h\"\n#include <windows.h>")
write(good/extractor/foundation/error.cpp "#include \"common/text.h\"")
write(good/launcher/main.cpp "#include \"launcher/paths.h\"\n#include \"common/text.h\"")
write(good/links.txt "hm_entry=extractor/entry=hm_update_preparation,hm_ui,user32\nhm_update_preparation=extractor/updates/preparation=hm_update_network,hm_foundation\nhm_update_network=extractor/updates/network=hm_foundation\nhm_ui=extractor/ui=\nhm_foundation=extractor/foundation=hm_common\nhm_common=common=")
run_check(${SCRATCH}/good ${SCRATCH}/good/links.txt result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a tree that keeps to the table failed:\n${output}")
endif()

file(COPY ${SCRATCH}/good/ DESTINATION ${SCRATCH}/bad)
write(bad/extractor/ui/dialog.cpp "#include \"extractor/integration/uninstall/uninstall_modes.h\"")
write(bad/extractor/installer/package.cpp "  #  include \"extractor/updates/application/update_plan.h\"")
write(bad/extractor/updates/application/update_finish.cpp "#include \"extractor/updates/network/update_download.h\"")
write(bad/extractor/updates/network/update_url.cpp "#include \"extractor/updates/preparation/prepare_request.h\"")
write(bad/extractor/integration/manifest/uninstall_manifest_reader.cpp "#include \"extractor/integration/shell/shortcuts.h\"")
write(bad/extractor/installer/transaction.cpp "#include \"extractor/integration/registration/registration_modes.h\"")
write(bad/extractor/integration/loose.cpp "#include \"extractor/foundation/error.h\"")
write(bad/extractor/updates/loose.cpp "#include \"extractor/foundation/error.h\"")
write(bad/launcher/main.cpp "#include \"extractor/foundation/error.h\"")
write(bad/common/text.cpp "#include \"extractor/foundation/error.h\"")
write(bad/extractor/elsewhere/thing.cpp "#include \"extractor/elsewhere/thing.h\"")
write(bad/links.txt "hm_ui=extractor/ui=hm_entry\nhm_entry=extractor/entry=hm_ui")
run_check(${SCRATCH}/bad ${SCRATCH}/bad/links.txt result output)
if(result EQUAL 0)
  message(FATAL_ERROR "upward edges passed the check:\n${output}")
endif()
foreach(expected
    "extractor/ui/dialog.cpp includes \"extractor/integration/uninstall/uninstall_modes.h\": edge extractor/ui -> extractor/integration/uninstall is not allowed"
    "extractor/integration/manifest/uninstall_manifest_reader.cpp includes \"extractor/integration/shell/shortcuts.h\": edge extractor/integration/manifest -> extractor/integration/shell is not allowed"
    "extractor/installer/transaction.cpp includes \"extractor/integration/registration/registration_modes.h\": edge extractor/installer -> extractor/integration/registration is not allowed"
    "extractor/integration/loose.cpp: folder extractor/integration is not in the layering table"
    "extractor/installer/package.cpp includes \"extractor/updates/application/update_plan.h\": edge extractor/installer -> extractor/updates/application is not allowed"
    "extractor/updates/application/update_finish.cpp includes \"extractor/updates/network/update_download.h\": edge extractor/updates/application -> extractor/updates/network is not allowed"
    "extractor/updates/network/update_url.cpp includes \"extractor/updates/preparation/prepare_request.h\": edge extractor/updates/network -> extractor/updates/preparation is not allowed"
    "extractor/updates/loose.cpp: folder extractor/updates is not in the layering table"
    "launcher/main.cpp includes \"extractor/foundation/error.h\": edge launcher -> extractor/foundation is not allowed"
    "common/text.cpp includes \"extractor/foundation/error.h\": edge common -> extractor/foundation is not allowed"
    "library hm_ui links hm_entry: edge extractor/ui -> extractor/entry is not allowed"
    "extractor/elsewhere/thing.cpp: folder extractor/elsewhere is not in the layering table")
  string(FIND "${output}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check did not name \"${expected}\":\n${output}")
  endif()
endforeach()
string(FIND "${output}" "hm_entry links" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "a downward link was named:\n${output}")
endif()
message(STATUS "the layering check names each upward edge")
