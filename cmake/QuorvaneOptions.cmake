# Build options shared by every target of the project.
option(QUORVANE_BUILD_TESTS "Build the test suite" ON)
set(QUORVANE_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address (ASan+UBSan) or thread (TSan)")
set_property(CACHE QUORVANE_SANITIZE PROPERTY STRINGS "" address thread)

add_compile_options(-Wall -Wextra)

# Floating point of every CPU target: IEEE results without errno or trap handling in the way of
# vectorised maths, and no multiply and add fused behind the code's back, so that a SIMD execution
# of a kernel and its per-element body round alike; fused multiply-adds happen only where the code
# asks for them (fmaf). Eight-lane vectors of the CPU executions stay inside their translation
# units, so GCC's notes about their argument-passing ABI are of no use.
set(QUORVANE_CPU_FLAGS -fno-math-errno -fno-trapping-math -ffp-contract=off -Wno-psabi)
add_compile_options(${QUORVANE_CPU_FLAGS})

# Instruction set of the CPU kernels (the CPU device layer's kernels and their CPU executions):
# "auto" builds them for x86-64-v3 (AVX2 and fused multiply-add) when the building machine has it,
# "x86-64-v3" always, "portable" for the compiler's default target. Only the kernels' sources get
# it (quorvane_cpu_kernel_sources): the host layer keeps its results, and Eigen keeps the alignment
# of the rest of the build, so that objects passed between the two agree on their layout.
set(QUORVANE_CPU_ARCH "auto" CACHE STRING "CPU instruction set of the kernels: auto, x86-64-v3 or portable")
set_property(CACHE QUORVANE_CPU_ARCH PROPERTY STRINGS auto x86-64-v3 portable)
if(NOT QUORVANE_CPU_ARCH MATCHES "^(auto|x86-64-v3|portable)$")
  message(FATAL_ERROR "QUORVANE_CPU_ARCH must be 'auto', 'x86-64-v3' or 'portable', not '${QUORVANE_CPU_ARCH}'")
endif()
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
set(QUORVANE_CPU_KERNEL_FLAGS)
if(_quorvane_v3)
  set(QUORVANE_CPU_KERNEL_FLAGS -march=x86-64-v3 -DEIGEN_MAX_ALIGN_BYTES=16 -DEIGEN_MAX_STATIC_ALIGN_BYTES=16)
endif()
message(STATUS "Quorvane CPU flags (QUORVANE_CPU_ARCH=${QUORVANE_CPU_ARCH}): ${QUORVANE_CPU_FLAGS}; "
               "kernels: ${QUORVANE_CPU_KERNEL_FLAGS}")

# Compiles the given sources of the current directory with the CPU kernels' instruction set (on
# the CPU device layer; nvcc builds the kernels for the GPU).
function(quorvane_cpu_kernel_sources)
  if(QUORVANE_CPU_KERNEL_FLAGS AND NOT QUORVANE_GPU STREQUAL "cuda")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS ${QUORVANE_CPU_KERNEL_FLAGS})
  endif()
endfunction()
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

# Gives every program built so far under DIR and its subfolders the AddressSanitizer runtime's
# defaults (cmake/sanitizer/AsanDefaultOptions.cpp): the runtime reads them from the program itself.
function(quorvane_add_asan_default_options dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/sanitizer/AsanDefaultOptions.cpp)
    endif()
  endforeach()
  get_property(folders DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(folder IN LISTS folders)
    quorvane_add_asan_default_options(${folder})
  endforeach()
endfunction()

# Host libraries are shared, like the host application's own; the plug-in's subsystems are
# static libraries linked into the plug-in and into their tests.
function(velquari_sdk_library name)
  add_library(${name} SHARED ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET default)
endfunction()

# Gives every program built so far under DIR and its subfolders our global operator new
# (sdk/Core/program/OperatorNew.cpp), whose failure says how many bytes were asked for. A program
# that replaces operator new itself sets the target property QUORVANE_OWN_OPERATOR_NEW. Sanitizer
# builds keep the sanitizer's own, which checks that new and delete match.
function(quorvane_add_operator_new dir)
  if(NOT QUORVANE_SANITIZE STREQUAL "")
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(own ${target} QUORVANE_OWN_OPERATOR_NEW)
    if(type STREQUAL "EXECUTABLE" AND NOT own)
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:VelquariOperatorNew>)
      target_link_libraries(${target} PRIVATE VelquariCore)
    endif()
  endforeach()
  get_property(folders DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(folder IN LISTS folders)
    quorvane_add_operator_new(${folder})
  endforeach()
endfunction()
