# Third-party pieces: Zstandard built from Debian's source package (untracked, fetched by
# scripts/setup), the xxHash and nlohmann/json headers from the build host, GoogleTest
# from Debian's sources. Host headers are exposed through a folder of their own so that
# the host's /usr/include never enters the cross compiler's search path.
set(HM_ZSTD_SOURCE ${CMAKE_SOURCE_DIR}/third_party/zstd-src CACHE PATH "Zstandard source tree")
if(NOT EXISTS ${HM_ZSTD_SOURCE}/lib/zstd.h)
  message(FATAL_ERROR "Zstandard sources missing at ${HM_ZSTD_SOURCE}: run scripts/setup")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/zstd_version.cmake)
hm_check_zstd_version(${HM_ZSTD_SOURCE})

set(hm_host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${hm_host_include})
file(COPY /usr/include/nlohmann DESTINATION ${hm_host_include})
file(COPY /usr/include/xxhash.h DESTINATION ${hm_host_include})

add_library(hm_json INTERFACE)
target_include_directories(hm_json SYSTEM INTERFACE ${hm_host_include})

add_library(hm_xxhash INTERFACE)
target_include_directories(hm_xxhash SYSTEM INTERFACE ${hm_host_include})
target_compile_definitions(hm_xxhash INTERFACE XXH_INLINE_ALL)

file(GLOB hm_zstd_common ${HM_ZSTD_SOURCE}/lib/common/*.c)
file(GLOB hm_zstd_decompress ${HM_ZSTD_SOURCE}/lib/decompress/*.c)
file(GLOB hm_zstd_compress ${HM_ZSTD_SOURCE}/lib/compress/*.c)

# The decoder the programs ship with.
add_library(hm_zstd STATIC ${hm_zstd_common} ${hm_zstd_decompress})
target_include_directories(hm_zstd SYSTEM PUBLIC ${HM_ZSTD_SOURCE}/lib)
target_compile_definitions(hm_zstd PRIVATE ZSTD_DISABLE_ASM)
target_compile_options(hm_zstd PRIVATE -O2 -w)

# Compression, for test helpers that make packages and patches.
add_library(hm_zstd_compress STATIC ${hm_zstd_compress})
target_include_directories(hm_zstd_compress SYSTEM PUBLIC ${HM_ZSTD_SOURCE}/lib)
target_compile_definitions(hm_zstd_compress PRIVATE ZSTD_DISABLE_ASM)
target_compile_options(hm_zstd_compress PRIVATE -O2 -w)
target_link_libraries(hm_zstd_compress PUBLIC hm_zstd)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
