# Checks that a library's folders include each other only along the edges its
# table allows, so the subsystems keep one direction as the library grows.
#
#   cmake -DLIBRARY=korvex -DLIBRARY_DIR=<folder> -DTABLE=<file> -P check_include_edges.cmake
#
# A file's folder is the first folder under include/<LIBRARY>/ or src/ ("top"
# for files right there, except one named like a folder of the table, which is
# that folder's module left outside it). Each table line is "<folder>: <folders it may include>";
# a folder may always include itself. A folder missing from the table fails too,
# so a new subsystem states its place when it arrives.

cmake_minimum_required(VERSION 3.25)

foreach(var LIBRARY LIBRARY_DIR TABLE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_include_edges: ${var} is not set")
  endif()
endforeach()

get_filename_component(LIBRARY_DIR "${LIBRARY_DIR}" ABSOLUTE)
file(STRINGS "${TABLE}" table_lines REGEX "^[a-z_]+:")
set(folders "")
foreach(line IN LISTS table_lines)
  string(REGEX MATCH "^([a-z_]+):(.*)$" _ "${line}")
  set(folder "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" allowed)
  string(REGEX REPLACE "[ \t]+" ";" allowed "${allowed}")
  set(allowed_${folder} ${allowed})
  list(APPEND folders ${folder})
endforeach()

# The folder of a path relative to a root: its first component, or "top".
# A top-level file named like a folder belongs to it: otherwise it would hide
# the edges of that subsystem's code.
function(folder_of relative out)
  if(relative MATCHES "^([^/]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "\\.[^.]*$" "" stem "${relative}")
  if(NOT stem STREQUAL "top" AND stem IN_LIST folders)
    set(${out} "${stem}" PARENT_SCOPE)
  else()
    set(${out} "top" PARENT_SCOPE)
  endif()
endfunction()

set(violations "")
set(checked 0)
foreach(root "${LIBRARY_DIR}/include/${LIBRARY}" "${LIBRARY_DIR}/src")
  file(GLOB_RECURSE sources RELATIVE "${root}" "${root}/*.hpp" "${root}/*.cpp")
  foreach(source IN LISTS sources)
    math(EXPR checked "${checked} + 1")
    folder_of("${source}" from)
    if(NOT from IN_LIST folders)
      list(APPEND violations "${root}/${source}: folder ${from} is not in ${TABLE}")
      continue()
    endif()
    file(STRINGS "${root}/${source}" includes REGEX "^#include \"${LIBRARY}/")
    foreach(include IN LISTS includes)
      string(REGEX REPLACE "^#include \"${LIBRARY}/([^\"]+)\".*$" "\\1" target "${include}")
      folder_of("${target}" to)
      if(NOT to STREQUAL from AND NOT to IN_LIST allowed_${from})
        list(APPEND violations "${root}/${source}: ${from} -> ${to} (${target}) is not an allowed edge")
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no sources under ${LIBRARY_DIR}")
endif()
if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "include edges outside ${TABLE}:\n  ${text}")
endif()
