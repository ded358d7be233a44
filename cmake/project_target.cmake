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

function(tavrin_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter ${_tavrin_sanitize_flags})
  target_link_options(${target} PRIVATE ${_tavrin_sanitize_flags})
endfunction()

# tavrin_add_library(name SOURCES ... DEPS ...): one static library per subsystem.
function(tavrin_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tavrin_target_defaults(${name})
  # Sanitized libraries need the sanitizer runtime wherever they are linked.
  target_link_options(${name} INTERFACE ${_tavrin_sanitize_flags})
endfunction()
