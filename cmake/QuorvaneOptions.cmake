# Build options shared by every target of the project.
option(QUORVANE_BUILD_TESTS "Build the test suite" ON)
set(QUORVANE_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address (ASan+UBSan) or thread (TSan)")
set_property(CACHE QUORVANE_SANITIZE PROPERTY STRINGS "" address thread)

add_compile_options(-Wall -Wextra)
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
