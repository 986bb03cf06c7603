# The desktop shell over GTK 3 and WebKitGTK, and the pure page serving it shares.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(PENDREL_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 epoxy)
pkg_check_modules(PENDREL_BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)

add_library(pendrel_shell_pages STATIC ${CMAKE_CURRENT_LIST_DIR}/shell_pages.cpp)
pendrel_target_options(pendrel_shell_pages)
target_link_libraries(pendrel_shell_pages PUBLIC pendrel_core PkgConfig::PENDREL_BROTLI OpenSSL::Crypto)

add_library(pendrel_platform_shell STATIC
  ${CMAKE_CURRENT_LIST_DIR}/shell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_keys.cpp)
pendrel_target_options(pendrel_platform_shell)
target_link_libraries(pendrel_platform_shell
  PUBLIC pendrel_shell_pages pendrel_core PkgConfig::PENDREL_WEBKIT
  PRIVATE pendrel_platform_paths)
