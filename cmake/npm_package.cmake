# pendrel_npm_ci(<npm> <folder>): installs what the folder's lock file pins, running no
# install script; also used from scripts run at build time.
function(pendrel_npm_ci npm folder)
  execute_process(
    COMMAND ${npm} ci --ignore-scripts --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${folder}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${folder}")
  endif()
endfunction()

# pendrel_npm_install(NAME <out-var>)
# Installs the npm packages pinned (version and integrity) by third_party/NAME/package-lock.json
# into the build folder at configure time, and sets <out-var> to their node_modules folder.
# Install scripts never run; the install is repeated only when the lock file changes.
function(pendrel_npm_install name out_var)
  set(source ${PROJECT_SOURCE_DIR}/third_party/${name})
  set(target ${PROJECT_BINARY_DIR}/third_party/${name})
  file(SHA256 ${source}/package-lock.json lock_digest)
  set(stamp ${target}/installed.sha256)
  set(installed_digest "")
  if(EXISTS ${stamp})
    file(READ ${stamp} installed_digest)
  endif()
  if(NOT installed_digest STREQUAL lock_digest)
    find_program(NPM npm REQUIRED)
    file(REMOVE_RECURSE ${target})
    file(MAKE_DIRECTORY ${target})
    file(COPY ${source}/package.json ${source}/package-lock.json DESTINATION ${target})
    message(STATUS "Installing the pinned npm packages of ${name}")
    pendrel_npm_ci(${NPM} ${target})
    file(WRITE ${stamp} ${lock_digest})
  endif()
  set(${out_var} ${target}/node_modules PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source}/package-lock.json)
endfunction()
