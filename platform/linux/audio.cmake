# The audio layer on PulseAudio's client library.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)

add_library(pendrel_platform_audio STATIC ${CMAKE_CURRENT_LIST_DIR}/pulse_audio.cpp)
pendrel_target_options(pendrel_platform_audio)
target_link_libraries(pendrel_platform_audio PUBLIC PkgConfig::PULSE Threads::Threads)
