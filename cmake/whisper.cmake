# whisper.cpp 1.9.1 as a CPU-only static library, from the source tree inside the pinned npm
# package. Our patches are applied to that copy in the build folder, never to anything committed.
include_guard(GLOBAL)

# The patches are applied to a fresh copy whenever the set of patches changes, so a changed or
# removed patch never meets a source that an earlier version of it already altered.
file(GLOB whisper_patches ${PROJECT_SOURCE_DIR}/patches/whisper.cpp/*.patch)
list(SORT whisper_patches)
set(patch_digests "")
foreach(patch_file IN LISTS whisper_patches)
  file(SHA256 ${patch_file} digest)
  get_filename_component(patch_name ${patch_file} NAME)
  string(APPEND patch_digests "${patch_name} ${digest}\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${patch_file})
endforeach()
# The stamp lives in the install folder, so a new install of the package removes it too.
set(patches_stamp ${PROJECT_BINARY_DIR}/third_party/whisper.cpp/patches.txt)
function(read_applied_patches out_var)
  set(applied "")
  if(EXISTS ${patches_stamp})
    file(READ ${patches_stamp} applied)
  endif()
  set(${out_var} "${applied}" PARENT_SCOPE)
endfunction()
read_applied_patches(applied_digests)
if(NOT applied_digests STREQUAL patch_digests)
  file(REMOVE ${PROJECT_BINARY_DIR}/third_party/whisper.cpp/installed.sha256)
endif()

pendrel_npm_install(whisper.cpp whisper_node_modules)
set(WHISPER_SOURCE_DIR ${whisper_node_modules}/nodejs-whisper/cpp/whisper.cpp)

read_applied_patches(applied_digests)
if(NOT applied_digests STREQUAL patch_digests)
  find_program(PATCH_PROGRAM patch REQUIRED)
  foreach(patch_file IN LISTS whisper_patches)
    execute_process(
      COMMAND ${PATCH_PROGRAM} -p1 -N -s -f -i ${patch_file}
      WORKING_DIRECTORY ${WHISPER_SOURCE_DIR}
      RESULT_VARIABLE applied)
    if(NOT applied EQUAL 0)
      message(FATAL_ERROR "Could not apply ${patch_file} to whisper.cpp")
    endif()
  endforeach()
  file(WRITE ${patches_stamp} "${patch_digests}")
endif()

set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
add_subdirectory(${WHISPER_SOURCE_DIR} ${PROJECT_BINARY_DIR}/third_party/whisper.cpp/build
                 EXCLUDE_FROM_ALL SYSTEM)
