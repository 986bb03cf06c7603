# The path resolver, and outside programs (find, start, watch, end).
add_library(pendrel_platform_paths STATIC ${CMAKE_CURRENT_LIST_DIR}/paths.cpp)
pendrel_target_options(pendrel_platform_paths)

add_library(pendrel_platform_process STATIC ${CMAKE_CURRENT_LIST_DIR}/process.cpp)
pendrel_target_options(pendrel_platform_process)
target_link_libraries(pendrel_platform_process PUBLIC pendrel_platform_paths)
