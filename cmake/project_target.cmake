# Common settings for the project's own targets: warnings and the optional sanitizers.
# ggml itself is never sanitized; it is a trusted, optimised dependency.
set(_tavrin_sanitize_flags "")
if(TAVRIN_SANITIZE)
  string(REPLACE "," ";" _sanitizers "${TAVRIN_SANITIZE}")
  foreach(s IN LISTS _sanitizers)
    list(APPEND _tavrin_sanitize_flags "-fsanitize=${s}")
  endforeach()
  list(APPEND _tavrin_sanitize_flags -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()
# Fuzzing: the project's code reports its coverage to libFuzzer (fuzz/CMakeLists.txt).
if(TAVRIN_FUZZ)
  list(APPEND _tavrin_sanitize_flags -fsanitize=fuzzer-no-link)
endif()

# ThreadSanitizer cannot share a program with AddressSanitizer, so the multi-threaded tests get
# variants of their own ("<name>_tsan", over "<library>_tsan" variants of the libraries they use)
# in the same build tree, and ggml is still built once.
option(TAVRIN_TSAN_VARIANTS "Also build ThreadSanitizer variants of the tests marked TSAN" OFF)
set(_tavrin_tsan_flags -fsanitize=thread -fno-omit-frame-pointer)

set(_tavrin_warning_flags -Wall -Wextra -Wno-unused-parameter)
if(TAVRIN_WERROR)
  list(APPEND _tavrin_warning_flags -Werror)
  # GCC 12's flow warnings misfire at -O3 inside inlined standard-library string and vector code
  # (lengths near 2^63 on paths that cannot run); they stay warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND _tavrin_warning_flags -Wno-error=restrict -Wno-error=array-bounds -Wno-error=stringop-overflow)
  endif()
endif()

# Sanitized programs link as position-dependent executables: the instrumented globals of a PIE
# need millions of relative relocations (a third of each test program's size on disk).
set(_tavrin_sanitize_link_flags "")
if(TAVRIN_SANITIZE)
  set(_tavrin_sanitize_link_flags -no-pie)
endif()

# Sanitized code is built to be tested, not timed: at -O1 a sanitized translation unit compiles in
# about a third of the time -O3 takes (test programs, whose GoogleTest bodies are long, gain most),
# and without contraction or fast-math the results are the same bits at either level. The CPU kernels
# of ggml/ keep the build type's optimisation (their folder sets TAVRIN_KEEP_BUILD_OPTIMIZATION),
# since every network test runs through them. An empty value keeps the build type's level everywhere.
set(TAVRIN_SANITIZED_OPTIMIZATION "-O1" CACHE STRING
    "Optimisation flag of sanitized project code other than the CPU kernels (empty: the build type's)")

function(_tavrin_target_flags target flags)
  target_compile_options(${target} PRIVATE ${_tavrin_warning_flags} ${flags})
  target_link_options(${target} PRIVATE ${flags})
  if(flags AND TAVRIN_SANITIZED_OPTIMIZATION AND NOT TAVRIN_KEEP_BUILD_OPTIMIZATION)
    target_compile_options(${target} PRIVATE ${TAVRIN_SANITIZED_OPTIMIZATION})
  endif()
endfunction()

function(tavrin_target_defaults target)
  _tavrin_target_flags(${target} "${_tavrin_sanitize_flags}")
endfunction()

# The variant of each project library in a list, where one exists.
function(_tavrin_tsan_deps out)
  set(deps "")
  foreach(d IN LISTS ARGN)
    if(TARGET ${d}_tsan)
      list(APPEND deps ${d}_tsan)
    else()
      list(APPEND deps ${d})
    endif()
  endforeach()
  set(${out} ${deps} PARENT_SCOPE)
endfunction()

function(_tavrin_library name flags sources deps options includes)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src ${includes})
  target_link_libraries(${name} PUBLIC ${deps})
  target_compile_options(${name} PRIVATE ${options})
  _tavrin_target_flags(${name} "${flags}")
  # Sanitized libraries need the sanitizer runtime wherever they are linked.
  target_link_options(${name} INTERFACE ${flags})
  if("${flags}" STREQUAL "${_tavrin_sanitize_flags}")
    target_link_options(${name} INTERFACE ${_tavrin_sanitize_link_flags})
  endif()
endfunction()

# tavrin_add_library(name SOURCES ... DEPS ... [COMPILE_OPTIONS ...] [INCLUDES ...]):
# one static library per subsystem.
function(tavrin_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;COMPILE_OPTIONS;INCLUDES" ${ARGN})
  _tavrin_library(${name} "${_tavrin_sanitize_flags}" "${ARG_SOURCES}" "${ARG_DEPS}" "${ARG_COMPILE_OPTIONS}"
                  "${ARG_INCLUDES}")
  if(TAVRIN_TSAN_VARIANTS)
    _tavrin_tsan_deps(deps ${ARG_DEPS})
    _tavrin_library(${name}_tsan "${_tavrin_tsan_flags}" "${ARG_SOURCES}" "${deps}" "${ARG_COMPILE_OPTIONS}"
                    "${ARG_INCLUDES}")
    set_target_properties(${name}_tsan PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# tavrin_add_interface(name DEPS ...): a target without sources that stands for the libraries it
# names (a header-only folder, or a subsystem made of several libraries), with its sanitizer variant.
function(tavrin_add_interface name)
  cmake_parse_arguments(ARG "" "" "DEPS;INCLUDES" ${ARGN})
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src ${ARG_INCLUDES})
  target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  if(TAVRIN_TSAN_VARIANTS)
    _tavrin_tsan_deps(deps ${ARG_DEPS})
    add_library(${name}_tsan INTERFACE)
    target_include_directories(${name}_tsan INTERFACE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src ${ARG_INCLUDES})
    target_link_libraries(${name}_tsan INTERFACE ${deps})
  endif()
endfunction()
