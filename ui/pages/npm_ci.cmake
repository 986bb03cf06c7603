# Installs the pinned page packages when node_modules is missing or older than the lock file.
# Runs with every build, so a removed node_modules comes back; the check itself is cheap.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/npm_package.cmake)
set(installed ${PAGES_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${PAGES_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  message(STATUS "Installing the pinned page packages")
  pendrel_npm_ci(${NPM} ${PAGES_DIR})
endif()
