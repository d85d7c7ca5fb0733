# Checks that no application source names one of the engine's tables in SQL
# text: korvex owns korvex.db, and a statement outside it breaks unseen when
# the engine's schema changes. Prints file:line for each statement found.
#
#   cmake -DSCHEMA=<schema.sql> -DROOT=<project folder> -DFOLDERS=<folder,folder under ROOT>
#         [-DALLOWED=<file>] -P check_engine_sql_owner.cmake
#
# The tables are read from the schema's CREATE TABLE lines. Only string
# literals are read, joined to the previous line's so a statement split over
# two literals is still seen; SQL here is written with upper-case keywords.
# ALLOWED lines are "<path from ROOT> <table>...": another database of the
# same name for a table (velk.db's schema_version, the browser's archive).

cmake_minimum_required(VERSION 3.25)

foreach(var SCHEMA ROOT FOLDERS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_engine_sql_owner: ${var} is not set")
  endif()
endforeach()

file(STRINGS "${SCHEMA}" created REGEX "CREATE (VIRTUAL )?TABLE")
set(tables "")
foreach(line IN LISTS created)
  if(line MATCHES "CREATE (VIRTUAL )?TABLE (IF NOT EXISTS )?([a-z_0-9]+)")
    list(APPEND tables "${CMAKE_MATCH_3}")
  endif()
endforeach()
if(NOT tables)
  message(FATAL_ERROR "no tables in ${SCHEMA}")
endif()
list(JOIN tables "|" table_pattern)
set(statement_pattern "(FROM|JOIN|INTO|UPDATE|TABLE)[ \t]+(${table_pattern})([^a-z_0-9]|$)")

set(allowed_pairs "")
if(DEFINED ALLOWED)
  file(STRINGS "${ALLOWED}" allowed_lines REGEX "^[^#]")
  foreach(line IN LISTS allowed_lines)
    string(REGEX REPLACE "[ \t]+" ";" words "${line}")
    list(POP_FRONT words path)
    foreach(table IN LISTS words)
      list(APPEND allowed_pairs "${path}:${table}")
    endforeach()
  endforeach()
endif()

# The text inside a line's string literals, one blank before each.
function(literals_of line out)
  string(REGEX MATCHALL "\"[^\"]*\"" found "${line}")
  set(text "")
  foreach(literal IN LISTS found)
    string(REGEX REPLACE "^\"(.*)\"$" "\\1" inner "${literal}")
    string(APPEND text " ${inner}")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The source as a list of lines. What a list would read as its own syntax
# (semicolons, brackets, backslashes) is set aside first; escaped quotes go
# too, so a literal runs from one plain quote to the next.
function(lines_of source out)
  file(READ "${source}" content)
  string(REPLACE "\\\\" "<bb>" content "${content}")
  string(REPLACE "\\\"" "<q>" content "${content}")
  string(REPLACE "\\" "<bs>" content "${content}")
  string(REPLACE ";" "<sc>" content "${content}")
  string(REPLACE "[" "<lb>" content "${content}")
  string(REPLACE "]" "<rb>" content "${content}")
  string(REPLACE "\n" ";" content "${content}")
  set(${out} "${content}" PARENT_SCOPE)
endfunction()

set(found_lines "")
set(checked 0)
string(REPLACE "," ";" folders "${FOLDERS}")
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE sources "${ROOT}/${folder}/*.cpp" "${ROOT}/${folder}/*.hpp")
  list(SORT sources)
  foreach(source IN LISTS sources)
    math(EXPR checked "${checked} + 1")
    # Most sources name no table at all: only those that may are read by line.
    file(READ "${source}" whole)
    if(NOT whole MATCHES "(FROM|JOIN|INTO|UPDATE|TABLE)[ \t\"\n]+(${table_pattern})")
      continue()
    endif()
    file(RELATIVE_PATH shown "${ROOT}" "${source}")
    lines_of("${source}" lines)
    set(number 0)
    set(tail "")
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      literals_of("${line}" text)
      # A keyword ending the previous line's literals reaches into this one.
      string(REGEX MATCHALL "${statement_pattern}" hits "${tail}${text}")
      set(named "")
      foreach(hit IN LISTS hits)
        string(REGEX MATCH "${statement_pattern}" _ "${hit}")
        if(NOT "${shown}:${CMAKE_MATCH_2}" IN_LIST allowed_pairs)
          list(APPEND named "${CMAKE_MATCH_2}")
        endif()
      endforeach()
      if(named)
        list(REMOVE_DUPLICATES named)
        list(JOIN named ", " named)
        list(APPEND found_lines "${shown}:${number}: ${named}")
      endif()
      set(tail "")
      if(text MATCHES "(FROM|JOIN|INTO|UPDATE|TABLE)[ \t]*$")
        set(tail "${CMAKE_MATCH_1} ")
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no sources under ${FOLDERS} in ${ROOT}")
endif()
if(found_lines)
  list(LENGTH found_lines count)
  list(JOIN found_lines "\n  " text)
  # Lines by file last, so a long list still shows which sources are left.
  set(files "")
  foreach(found IN LISTS found_lines)
    string(REGEX REPLACE ":[0-9]+: .*$" "" file "${found}")
    list(APPEND files "${file}")
  endforeach()
  set(by_file "")
  set(distinct ${files})
  list(REMOVE_DUPLICATES distinct)
  foreach(file IN LISTS distinct)
    set(lines_in_file ${files})
    list(FILTER lines_in_file INCLUDE REGEX "^${file}$")
    list(LENGTH lines_in_file lines_count)
    list(APPEND by_file "${file} (${lines_count})")
  endforeach()
  list(JOIN by_file "\n  " by_file)
  message(FATAL_ERROR "${count} lines outside korvex name engine tables in SQL; "
                      "ask korvex through a named query instead:\n  ${text}\n"
                      "by file:\n  ${by_file}")
endif()
