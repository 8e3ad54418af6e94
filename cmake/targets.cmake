function(hm_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wno-missing-field-initializers>
    $<$<COMPILE_LANGUAGE:C>:-Wall>)
endfunction()

# A shipped or helper Windows program: GUI subsystem, manifest for common controls 6 and
# asInvoker, static runtime.
function(hm_windows_program name)
  add_executable(${name} WIN32 ${ARGN} ${CMAKE_SOURCE_DIR}/resources/app.rc)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/resources/app.rc PROPERTIES
    OBJECT_DEPENDS ${CMAKE_SOURCE_DIR}/resources/app.manifest)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/resources)
  target_link_options(${name} PRIVATE -municode)
  hm_warnings(${name})
endfunction()

# A console test helper (stand-ins, starters, tools driven from a shell).
function(hm_console_program name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(${name} PRIVATE -municode)
  hm_warnings(${name})
endfunction()
