# Shared rules for the project's libraries and their tests.

set(VELK_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wimplicit-fallthrough)
# GCC 12 reports shared_ptr members of std::variant values moved through
# std::expected (channel receives of command variants) as maybe-uninitialized.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VELK_WARNINGS -Wno-maybe-uninitialized)
endif()

# velk_library(name [DEPS targets...])
# A library folder holds include/<name>/, src/ and tests/, each with one folder
# per subsystem; every .cpp under src/ is compiled, so programs live outside it.
# Without sources it is an interface target that later code fills.
function(velk_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                       PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_compile_options(${name} PRIVATE ${VELK_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  velk_tests(${name})
endfunction()

# One test program per library from every tests/**/*.cpp; ctest labels every
# case with the library's name. Helpers the tests share sit at tests/'s top;
# tests/programs/ holds programs the tests start, built by the library's own rules.
function(velk_tests lib)
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  list(FILTER test_sources EXCLUDE REGEX "/tests/programs/")
  if(NOT test_sources)
    return()
  endif()
  add_executable(${lib}_tests ${test_sources})
  target_compile_options(${lib}_tests PRIVATE ${VELK_WARNINGS})
  target_include_directories(${lib}_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  target_link_libraries(${lib}_tests PRIVATE ${lib} velk_testing GTest::gmock GTest::gtest_main)
  target_compile_definitions(${lib}_tests PRIVATE
    VELK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VELK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # A skipped case shows as skipped, not as passed.
  gtest_discover_tests(${lib}_tests
    PROPERTIES LABELS ${lib} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
    DISCOVERY_TIMEOUT 60)
endfunction()

# velk_embed_text(target file namespace name)
# Compiles the file's bytes into `target` as `extern const std::string_view
# name;` in `namespace`; the source is written again when the file changes.
function(velk_embed_text target file namespace name)
  get_filename_component(file "${file}" ABSOLUTE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${name}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} "-DINPUT=${file}" "-DOUTPUT=${out}" "-DNAMESPACE=${namespace}" "-DNAME=${name}"
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake"
    DEPENDS "${file}" "${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake"
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()

# Compile jobs are planned by memory. Most sources take well under a gigabyte,
# a few close to 2.5 GB: those go to the "heavy" pool, so a build can run one
# job per core without two dozen of the large ones meeting in memory.
if(NOT DEFINED VELK_HEAVY_JOBS)
  cmake_host_system_information(RESULT velk_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR velk_heavy_jobs "${velk_memory_mib} / 6144")
  if(velk_heavy_jobs LESS 1)
    set(velk_heavy_jobs 1)
  endif()
  set(VELK_HEAVY_JOBS ${velk_heavy_jobs} CACHE STRING "How many of the heaviest sources compile at once")
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS heavy=${VELK_HEAVY_JOBS})
# Linking a test program with its debug information takes as much.
set(CMAKE_JOB_POOL_LINK heavy)

# velk_heavy_sources(target file...)
# Compiles the named sources of `target` (paths relative to the current
# folder) in the heavy pool: they move to an object library of its own with
# the target's settings, whose objects the target takes back.
function(velk_heavy_sources target)
  set(heavy_files "")
  foreach(file IN LISTS ARGN)
    get_filename_component(file "${file}" ABSOLUTE)
    list(APPEND heavy_files "${file}")
  endforeach()
  get_target_property(sources ${target} SOURCES)
  foreach(file IN LISTS heavy_files)
    if(NOT file IN_LIST sources)
      message(FATAL_ERROR "velk_heavy_sources: ${file} is not a source of ${target}")
    endif()
  endforeach()
  list(REMOVE_ITEM sources ${heavy_files})
  set_property(TARGET ${target} PROPERTY SOURCES ${sources})
  set(objects ${target}_heavy)
  add_library(${objects} OBJECT ${heavy_files})
  set_property(TARGET ${objects} PROPERTY JOB_POOL_COMPILE heavy)
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    set_property(TARGET ${objects} PROPERTY ${property} "$<TARGET_PROPERTY:${target},${property}>")
  endforeach()
  # The libraries' usage requirements (their include folders and definitions).
  target_link_libraries(${objects} PRIVATE "$<TARGET_PROPERTY:${target},LINK_LIBRARIES>")
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${objects}>)
endfunction()
