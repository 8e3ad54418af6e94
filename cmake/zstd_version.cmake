# hm_check_zstd_version(DIR): stops the configuration when the Zstandard tree at DIR is
# older than the release the readers are written against. The decoders set parameters of
# the library's advanced interface (window limit, checksum handling, frame header), whose
# names and meanings are those of the 1.5 releases; scripts/setup takes only such a tree.
set(HM_ZSTD_FLOOR 1.5)
function(hm_check_zstd_version dir)
  file(STRINGS ${dir}/lib/zstd.h lines REGEX "^#define ZSTD_VERSION_(MAJOR|MINOR|RELEASE) +[0-9]+")
  set(version "")
  foreach(part MAJOR MINOR RELEASE)
    foreach(line ${lines})
      if(line MATCHES "^#define ZSTD_VERSION_${part} +([0-9]+)")
        string(APPEND version ".${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endforeach()
  string(SUBSTRING "${version}" 1 -1 version)
  if(version VERSION_LESS HM_ZSTD_FLOOR)
    message(FATAL_ERROR "Zstandard sources at ${dir} are release '${version}', older than "
      "${HM_ZSTD_FLOOR}: remove them and run scripts/setup")
  endif()
endfunction()
