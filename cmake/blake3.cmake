# BLAKE3 from the official C sources that Debian ships with the Rust crate
# (package librust-blake3-dev). The newest installed version is used unless
# BLAKE3_C_DIR is given.
if(NOT BLAKE3_C_DIR)
  file(GLOB _blake3_dirs /usr/share/cargo/registry/blake3-*/c)
  if(NOT _blake3_dirs)
    message(FATAL_ERROR "BLAKE3 C sources not found: install the Debian package librust-blake3-dev "
                        "(scripts/setup.sh does) or set BLAKE3_C_DIR")
  endif()
  list(SORT _blake3_dirs COMPARE NATURAL ORDER DESCENDING)
  list(GET _blake3_dirs 0 _blake3_dir)
  set(BLAKE3_C_DIR ${_blake3_dir} CACHE PATH "Folder with blake3.c and friends")
endif()
message(STATUS "BLAKE3 sources: ${BLAKE3_C_DIR}")

set(_blake3_sources ${BLAKE3_C_DIR}/blake3.c ${BLAKE3_C_DIR}/blake3_dispatch.c ${BLAKE3_C_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64" AND NOT WIN32)
  list(APPEND _blake3_sources
    ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
  set(_blake3_defs "")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64" AND WIN32)
  list(APPEND _blake3_sources
    ${BLAKE3_C_DIR}/blake3_sse2_x86-64_windows_gnu.S ${BLAKE3_C_DIR}/blake3_sse41_x86-64_windows_gnu.S
    ${BLAKE3_C_DIR}/blake3_avx2_x86-64_windows_gnu.S ${BLAKE3_C_DIR}/blake3_avx512_x86-64_windows_gnu.S)
  set(_blake3_defs "")
else()
  set(_blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(blake3 STATIC ${_blake3_sources})
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
target_compile_definitions(blake3 PRIVATE ${_blake3_defs})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# The vendored sources are not ours to lint or warn about.
target_compile_options(blake3 PRIVATE -w)
