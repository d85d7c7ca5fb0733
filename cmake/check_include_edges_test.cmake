# The include-edge check on two small trees: one that keeps its table passes,
# one with a planted edge against the table fails and names that edge.
#   cmake -DWORK=<empty scratch folder> -DCHECK=<check_include_edges.cmake> -P check_include_edges_test.cmake

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/table.txt" "# lower folders first\ntop:\nstore: top\nscan: store top\n")
file(WRITE "${WORK}/lib/include/lib/util.hpp" "#pragma once\n")
file(WRITE "${WORK}/lib/include/lib/store/rows.hpp" "#include \"lib/util.hpp\"\n")
file(WRITE "${WORK}/lib/src/scan/walk.cpp" "#include \"lib/store/rows.hpp\"\n#include \"lib/scan/walk.hpp\"\n")

function(run_check expect_ok what)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -DLIBRARY=lib "-DLIBRARY_DIR=${WORK}/lib" "-DTABLE=${WORK}/table.txt" -P "${CHECK}"
    RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(expect_ok AND NOT status EQUAL 0)
    message(FATAL_ERROR "${what}: the check failed a tree that keeps its table:\n${errors}")
  elseif(NOT expect_ok AND status EQUAL 0)
    message(FATAL_ERROR "${what}: the check passed a planted bad edge")
  endif()
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

run_check(TRUE "clean tree")

# store sits below scan: store including scan is the planted edge.
file(WRITE "${WORK}/lib/src/store/rows.cpp" "#include \"lib/store/rows.hpp\"\n#include \"lib/scan/walk.hpp\"\n")
run_check(FALSE "upward edge")
if(NOT errors MATCHES "store -> scan")
  message(FATAL_ERROR "upward edge: the failure does not name the edge:\n${errors}")
endif()

# A header deep inside a folder is that folder's: store reaching two levels
# into scan is the same upward edge as reaching its top.
file(REMOVE "${WORK}/lib/src/store/rows.cpp")
file(WRITE "${WORK}/lib/include/lib/scan/parts/walk_parts.hpp" "#pragma once\n")
file(WRITE "${WORK}/lib/src/store/rows.cpp" "#include \"lib/store/rows.hpp\"\n#include \"lib/scan/parts/walk_parts.hpp\"\n")
run_check(FALSE "upward edge into a nested header")
if(NOT errors MATCHES "store -> scan \\(scan/parts/walk_parts.hpp\\)")
  message(FATAL_ERROR "upward edge into a nested header: the failure does not name the edge:\n${errors}")
endif()
file(REMOVE_RECURSE "${WORK}/lib/include/lib/scan/parts")

# A module of scan left at the top, beside scan's folder, is still scan's:
# store including it is the same upward edge.
file(REMOVE "${WORK}/lib/src/store/rows.cpp")
file(WRITE "${WORK}/lib/include/lib/scan.hpp" "#pragma once\n")
file(WRITE "${WORK}/lib/src/store/rows.cpp" "#include \"lib/store/rows.hpp\"\n#include \"lib/scan.hpp\"\n")
run_check(FALSE "module named like a folder")
if(NOT errors MATCHES "store -> scan \\(scan.hpp\\)")
  message(FATAL_ERROR "module named like a folder: the failure does not name the edge:\n${errors}")
endif()
# Its own includes count as scan's, which may include store.
file(REMOVE "${WORK}/lib/src/store/rows.cpp")
file(WRITE "${WORK}/lib/include/lib/scan.hpp" "#pragma once\n#include \"lib/store/rows.hpp\"\n")
run_check(TRUE "module named like a folder, including below it")

# A folder the table does not know fails until it is given its place.
file(REMOVE "${WORK}/lib/src/store/rows.cpp")
file(WRITE "${WORK}/lib/src/ask/answer.cpp" "#include \"lib/util.hpp\"\n")
run_check(FALSE "unknown folder")
if(NOT errors MATCHES "folder ask is not in")
  message(FATAL_ERROR "unknown folder: the failure does not name the folder:\n${errors}")
endif()
file(REMOVE_RECURSE "${WORK}")
