# Script mode (cmake -DDIST=<folder> -DOUT=<file.cpp> -P embed_files.cmake):
# writes a C++ source that holds every file under DIST as a byte array, with
# a table of their paths ("/assets/index.js"), for src/shell/assets/assets.cpp.
cmake_minimum_required(VERSION 3.25)
if(NOT DIST OR NOT OUT)
  message(FATAL_ERROR "embed_files.cmake needs -DDIST=<folder> and -DOUT=<file>")
endif()
file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE ${DIST} ${DIST}/*)
list(SORT _files)
if(NOT _files)
  message(FATAL_ERROR "No files to embed in ${DIST}: the interface page was not built")
endif()
if(NOT "index.html" IN_LIST _files)
  message(FATAL_ERROR "${DIST} has no index.html: the interface page's build is incomplete")
endif()

# CMake's regular expressions have no {n}: spell out 24 bytes for a line.
string(REPEAT "0x..," 24 _line_pattern)

set(_arrays "")
set(_table "")
set(_index 0)
foreach(_file IN LISTS _files)
  file(READ ${DIST}/${_file} _hex HEX)
  string(LENGTH "${_hex}" _hex_length)
  math(EXPR _size "${_hex_length} / 2")
  if(_size EQUAL 0)
    set(_bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
    string(REGEX REPLACE "(${_line_pattern})" "\\1\n" _bytes "${_bytes}")
  endif()
  string(APPEND _arrays "// ${_file}\nalignas(16) const unsigned char file_${_index}[] = {\n${_bytes}\n};\n\n")
  string(APPEND _table "    {\"/${_file}\", {reinterpret_cast<const char*>(file_${_index}), ${_size}}},\n")
  math(EXPR _index "${_index} + 1")
endforeach()

set(_source "// Generated from the interface page's build output by cmake/embed_files.cmake; do not edit.
#include \"shell/assets/asset_table.hpp\"

namespace kalvreth::shell::detail {
namespace {

${_arrays}}  // namespace

const EmbeddedFile kEmbeddedFiles[] = {
${_table}};
const std::size_t kEmbeddedFileCount = ${_index};

}  // namespace kalvreth::shell::detail
")
# Written only when it changes, so an unchanged page compiles nothing again.
if(EXISTS ${OUT})
  file(READ ${OUT} _old)
  if(_old STREQUAL _source)
    return()
  endif()
endif()
file(WRITE ${OUT} "${_source}")
