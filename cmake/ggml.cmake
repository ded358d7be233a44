# Adds the ggml source tree (never committed: scripts/setup_ggml.sh fetches and verifies it).
if(NOT TAVRIN_GGML_SOURCE_DIR)
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/setup_ggml.sh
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

# ggml's options as this program's defaults. Each is an ordinary cache entry, so a value given on the
# command line wins: -DGGML_NATIVE=OFF builds for any x86-64 machine instead of this one (add
# -DGGML_AVX2=ON and friends to pick a baseline). A build folder keeps the values it was configured
# with; start a fresh folder to take up changed defaults.
set(BUILD_SHARED_LIBS OFF CACHE BOOL "Build shared libraries (the program links ggml statically)")
set(GGML_NATIVE ON CACHE BOOL "ggml: optimize the build for the current system")
# The llamafile (tinyBLAS) matrix kernels: about 2-3 times ggml's own F32, F16 and BF16 matrix products
# on x86 (bench_ggml prints the rates per weight type), about twice as fast for the convolutions and
# attention products of the networks (bench_model).
set(GGML_LLAMAFILE ON CACHE BOOL "ggml: use LLAMAFILE")
set(GGML_RPC ON CACHE BOOL "ggml: use RPC")
set(GGML_BUILD_TESTS OFF CACHE BOOL "ggml: build tests")
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "ggml: build examples")
add_subdirectory(${TAVRIN_GGML_SOURCE_DIR} ${PROJECT_BINARY_DIR}/ggml-build EXCLUDE_FROM_ALL)

# Weight names of this system are longer than ggml's default of 64 bytes. The definition must be the
# same for ggml and for everything that includes ggml.h: every ggml library and backend uses
# ggml-base, whose public definition therefore reaches them and every target that links ggml.
target_compile_definitions(ggml-base PUBLIC GGML_MAX_NAME=160)

# ggml's own warnings are not ours to fix; keep build logs readable.
foreach(_ggml_target ggml-base ggml-cpu ggml ggml-rpc)
  if(TARGET ${_ggml_target})
    target_compile_options(${_ggml_target} PRIVATE -w)
  endif()
endforeach()
