# How the OpenMP threads of the recogniser wait: set in the environment before libgomp loads.
add_library(pendrel_platform_compute_threads STATIC ${CMAKE_CURRENT_LIST_DIR}/compute_threads.cpp)
pendrel_target_options(pendrel_platform_compute_threads)
