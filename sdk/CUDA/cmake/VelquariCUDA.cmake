# GPU code of the project: the QUORVANE_GPU option and velquari_add_cuda_sources().
#
# QUORVANE_GPU=cpu (default): `.cu` files are compiled as C++ by the host compiler against the
# CPU device layer of VelquariCUDA, with OpenMP; Thrust is Debian's with its OpenMP device system.
# QUORVANE_GPU=cuda: nvcc compiles them for sm_75, sm_80, sm_86 and sm_89 plus PTX (compute_89)
# and the CUDA runtime is linked; Thrust is the toolkit's. CMake enables a language for the
# directory tree it is enabled in, so this file must be included from the top-level
# CMakeLists.txt for `.cu` files anywhere in the tree (sdk/CUDA includes it too; the second
# include does nothing). In the CUDA build `velquari_cuda_targets` builds every target with `.cu`
# sources (scripts/check-cuda-build); add the targets that link them, e.g. the plug-in, with
# `add_dependencies(velquari_cuda_targets <target>)` under `if(TARGET velquari_cuda_targets)`.
include_guard(GLOBAL)

set(QUORVANE_GPU "cpu" CACHE STRING "Where kernels run: cpu (CPU device layer) or cuda (nvcc, NVIDIA GPUs)")
set_property(CACHE QUORVANE_GPU PROPERTY STRINGS cpu cuda)
if(NOT QUORVANE_GPU MATCHES "^(cpu|cuda)$")
  message(FATAL_ERROR "QUORVANE_GPU must be 'cpu' or 'cuda', not '${QUORVANE_GPU}'")
endif()

set(VELQUARI_CUDA_ARCHITECTURES 75-real 80-real 86-real 89-real 89-virtual)

if(QUORVANE_GPU STREQUAL "cuda")
  if(NOT CMAKE_SOURCE_DIR STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    message(FATAL_ERROR "QUORVANE_GPU=cuda: include sdk/CUDA/cmake/VelquariCUDA.cmake from the top-level "
                        "CMakeLists.txt, so that CUDA is enabled for the whole tree")
  endif()
  if(NOT CMAKE_CUDA_COMPILER AND NOT DEFINED ENV{CUDACXX})
    find_program(VELQUARI_NVCC nvcc HINTS ENV CUDA_PATH PATHS /usr/local/cuda PATH_SUFFIXES bin)
    if(NOT VELQUARI_NVCC)
      message(FATAL_ERROR "QUORVANE_GPU=cuda needs nvcc: set CMAKE_CUDA_COMPILER, or build with QUORVANE_GPU=cpu")
    endif()
    set(CMAKE_CUDA_COMPILER "${VELQUARI_NVCC}" CACHE FILEPATH "CUDA compiler")
  endif()
  if(NOT CMAKE_CUDA_HOST_COMPILER AND CMAKE_CXX_COMPILER)
    set(CMAKE_CUDA_HOST_COMPILER "${CMAKE_CXX_COMPILER}" CACHE FILEPATH "Host compiler of nvcc")
  endif()
  if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
    set(CMAKE_CUDA_ARCHITECTURES ${VELQUARI_CUDA_ARCHITECTURES})
  endif()
  enable_language(CUDA)
  find_package(CUDAToolkit REQUIRED)
  find_path(VELQUARI_CCCL_INCLUDE_DIR thrust/version.h HINTS ${CUDAToolkit_INCLUDE_DIRS} PATH_SUFFIXES cccl
            NO_DEFAULT_PATH)
  add_custom_target(velquari_cuda_targets)
endif()

# The project's compile options are host-compiler flags, which nvcc takes through -Xcompiler
# (options with commas, i.e. the sanitizers, stay with the host compiler's own sources). Runs when
# the whole tree is configured, so that options added after velquari_add_cuda_sources count too.
function(_velquari_pass_host_options_to_nvcc target)
  get_target_property(options ${target} COMPILE_OPTIONS)
  if(NOT options)
    return()
  endif()
  set(rewritten)
  foreach(option IN LISTS options)
    if(option MATCHES "^\\$<")
      list(APPEND rewritten "${option}")
    else()
      list(APPEND rewritten "$<$<NOT:$<COMPILE_LANGUAGE:CUDA>>:${option}>")
      if(NOT option MATCHES ",")
        list(APPEND rewritten "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=${option}>")
      endif()
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS "${rewritten}")
endfunction()

# Adds CUDA C++ sources (.cu) to `target` and links it to VelquariCUDA.
function(velquari_add_cuda_sources target)
  set(sources)
  foreach(source IN LISTS ARGN)
    get_filename_component(source "${source}" ABSOLUTE)
    list(APPEND sources "${source}")
  endforeach()
  target_link_libraries(${target} PRIVATE VelquariCUDA)
  if(NOT sources)
    return()
  endif()
  target_sources(${target} PRIVATE ${sources})

  if(QUORVANE_GPU STREQUAL "cuda")
    set_source_files_properties(${sources} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CUDA)
    set_target_properties(${target} PROPERTIES CUDA_ARCHITECTURES "${VELQUARI_CUDA_ARCHITECTURES}"
                                               CUDA_STANDARD 17 CUDA_STANDARD_REQUIRED ON CUDA_RUNTIME_LIBRARY Shared)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:--expt-relaxed-constexpr>)
    get_property(pending GLOBAL PROPERTY VELQUARI_CUDA_PENDING_TARGETS)
    if(NOT target IN_LIST pending)
      set_property(GLOBAL APPEND PROPERTY VELQUARI_CUDA_PENDING_TARGETS ${target})
      # Deferred arguments are evaluated when the call runs: put the name in literally.
      cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]]
                                 CALL _velquari_pass_host_options_to_nvcc [[${target}]])")
    endif()
    add_dependencies(velquari_cuda_targets ${target})
  else()
    # The host compiler does not know the .cu extension: name the language explicitly. Device
    # math never sets errno on a GPU; without errno the host compiler inlines sqrtf and friends.
    set_source_files_properties(${sources} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CXX
                                COMPILE_OPTIONS "-x;c++;-fno-math-errno")
  endif()
endfunction()
