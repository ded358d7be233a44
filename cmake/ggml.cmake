# Adds the ggml source tree (never committed: scripts/setup_ggml.sh fetches and verifies it).
if(NOT TAVRIN_GGML_SOURCE_DIR)
  execute_process(
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/setup_ggml.sh
    OUTPUT_VARIABLE _ggml_dir
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _ggml_rc)
  if(NOT _ggml_rc EQUAL 0)
    message(FATAL_ERROR "fetching ggml failed; pass -DTAVRIN_GGML_SOURCE_DIR=<ggml tree> instead")
  endif()
  set(TAVRIN_GGML_SOURCE_DIR ${_ggml_dir} CACHE PATH "ggml source tree" FORCE)
endif()
if(NOT EXISTS ${TAVRIN_GGML_SOURCE_DIR}/include/ggml.h)
  message(FATAL_ERROR "TAVRIN_GGML_SOURCE_DIR=${TAVRIN_GGML_SOURCE_DIR} holds no ggml tree")
endif()

set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE ON CACHE BOOL "" FORCE)
set(GGML_RPC ON CACHE BOOL "" FORCE)
# tinyBLAS GEMM kernels for F32/F16/BF16 matrix products on the CPU: about twice as fast for the
# convolutions and attention products of the networks (bench_model).
set(GGML_LLAMAFILE ON CACHE BOOL "" FORCE)
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
add_subdirectory(${TAVRIN_GGML_SOURCE_DIR} ${CMAKE_BINARY_DIR}/ggml-build EXCLUDE_FROM_ALL)

# ggml's own warnings are not ours to fix; keep build logs readable.
foreach(_ggml_target ggml-base ggml-cpu ggml ggml-rpc)
  if(TARGET ${_ggml_target})
    target_compile_options(${_ggml_target} PRIVATE -w)
  endif()
endforeach()
