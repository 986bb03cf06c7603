# The path resolver, outside programs (find, start, watch, end), and folders that a running
# program owns.
add_library(pendrel_platform_paths STATIC ${CMAKE_CURRENT_LIST_DIR}/paths.cpp)
pendrel_target_options(pendrel_platform_paths)

add_library(pendrel_platform_process STATIC ${CMAKE_CURRENT_LIST_DIR}/process.cpp)
pendrel_target_options(pendrel_platform_process)
target_link_libraries(pendrel_platform_process PUBLIC pendrel_platform_paths)

add_library(pendrel_platform_owned_folder STATIC ${CMAKE_CURRENT_LIST_DIR}/owned_folder.cpp)
pendrel_target_options(pendrel_platform_owned_folder)
