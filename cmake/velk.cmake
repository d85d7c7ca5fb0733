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
  gtest_discover_tests(${lib}_tests
    PROPERTIES LABELS ${lib}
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
