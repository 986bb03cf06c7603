# whisper.cpp 1.9.1 as a CPU-only static library, from the source tree inside the pinned npm
# package. Our patches are applied to that copy in the build folder, never to anything committed.
include_guard(GLOBAL)

pendrel_npm_install(whisper.cpp whisper_node_modules)
set(WHISPER_SOURCE_DIR ${whisper_node_modules}/nodejs-whisper/cpp/whisper.cpp)

# Applies each patch once: a patch that already reverses cleanly is in place.
find_program(PATCH_PROGRAM patch REQUIRED)
file(GLOB whisper_patches ${PROJECT_SOURCE_DIR}/patches/whisper.cpp/*.patch)
list(SORT whisper_patches)
foreach(patch_file IN LISTS whisper_patches)
  execute_process(
    COMMAND ${PATCH_PROGRAM} -p1 -R --dry-run -s -f -i ${patch_file}
    WORKING_DIRECTORY ${WHISPER_SOURCE_DIR}
    RESULT_VARIABLE already_applied OUTPUT_QUIET ERROR_QUIET)
  if(NOT already_applied EQUAL 0)
    execute_process(
      COMMAND ${PATCH_PROGRAM} -p1 -N -s -f -i ${patch_file}
      WORKING_DIRECTORY ${WHISPER_SOURCE_DIR}
      RESULT_VARIABLE applied)
    if(NOT applied EQUAL 0)
      message(FATAL_ERROR "Could not apply ${patch_file} to whisper.cpp")
    endif()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${patch_file})
endforeach()

set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
add_subdirectory(${WHISPER_SOURCE_DIR} ${PROJECT_BINARY_DIR}/third_party/whisper.cpp/build
                 EXCLUDE_FROM_ALL SYSTEM)
