# Installs the pinned page packages when node_modules is missing or older than the lock file.
# Runs with every build, so a removed node_modules comes back; the check itself is cheap.
set(installed ${PAGES_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${PAGES_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  message(STATUS "Installing the pinned page packages")
  execute_process(
    COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${PAGES_DIR}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${PAGES_DIR}")
  endif()
endif()
