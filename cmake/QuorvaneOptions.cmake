# Build options shared by every target of the project.
option(QUORVANE_BUILD_TESTS "Build the test suite" ON)
set(QUORVANE_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address (ASan+UBSan) or thread (TSan)")
set_property(CACHE QUORVANE_SANITIZE PROPERTY STRINGS "" address thread)

add_compile_options(-Wall -Wextra)

# Instruction set of the CPU code (the kernels on the CPU device layer above all): "auto" builds for
# x86-64-v3 (AVX2 and fused multiply-add) when the building machine has it, "x86-64-v3" always,
# "portable" for the compiler's default target. Every mode keeps IEEE results: no errno or trap
# handling gets in the way of vectorised maths, and multiplies and adds are never fused behind the
# code's back, so a SIMD execution of a kernel and its per-element body round alike; fused
# multiply-adds happen only where the code asks for them (fmaf).
set(QUORVANE_CPU_ARCH "auto" CACHE STRING "CPU instruction set: auto, x86-64-v3 or portable")
set_property(CACHE QUORVANE_CPU_ARCH PROPERTY STRINGS auto x86-64-v3 portable)
if(NOT QUORVANE_CPU_ARCH MATCHES "^(auto|x86-64-v3|portable)$")
  message(FATAL_ERROR "QUORVANE_CPU_ARCH must be 'auto', 'x86-64-v3' or 'portable', not '${QUORVANE_CPU_ARCH}'")
endif()
set(QUORVANE_CPU_FLAGS -fno-math-errno -fno-trapping-math -ffp-contract=off)
set(_quorvane_v3 OFF)
if(QUORVANE_CPU_ARCH STREQUAL "x86-64-v3")
  set(_quorvane_v3 ON)
elseif(QUORVANE_CPU_ARCH STREQUAL "auto" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  try_run(_quorvane_v3_run _quorvane_v3_compiled ${CMAKE_BINARY_DIR}/cpu-arch-check
          ${CMAKE_CURRENT_LIST_DIR}/CpuSupportsX86_64_v3.cpp COMPILE_DEFINITIONS -march=x86-64-v3)
  if(_quorvane_v3_compiled AND _quorvane_v3_run EQUAL 0)
    set(_quorvane_v3 ON)
  endif()
endif()
if(_quorvane_v3)
  list(PREPEND QUORVANE_CPU_FLAGS -march=x86-64-v3)
else()
  # Eight-lane vectors of the CPU executions stay inside their translation units; without AVX
  # GCC notes that their argument-passing ABI differs between compiler versions.
  list(APPEND QUORVANE_CPU_FLAGS -Wno-psabi)
endif()
message(STATUS "Quorvane CPU flags (QUORVANE_CPU_ARCH=${QUORVANE_CPU_ARCH}): ${QUORVANE_CPU_FLAGS}")
add_compile_options(${QUORVANE_CPU_FLAGS})
option(QUORVANE_WERROR "Treat warnings as errors" OFF)
if(QUORVANE_WERROR)
  add_compile_options(-Werror)
endif()

if(QUORVANE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUORVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QUORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUORVANE_SANITIZE must be empty, 'address' or 'thread', not '${QUORVANE_SANITIZE}'")
endif()

# Host libraries are shared, like the host application's own; the plug-in's subsystems are
# static libraries linked into the plug-in and into their tests.
function(velquari_sdk_library name)
  add_library(${name} SHARED ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET default)
endfunction()
