# The interface page as data inside the programs: npm builds ui/ into
# <build>/ui-dist, and every file found there is compiled into the library
# kalvreth_assets (src/shell/assets/assets.hpp). Nothing is read from disk at
# run time. The page is a build-time dependency, so a fresh clone builds it.
#
# KALVRETH_SITE_URL: the project's web site, where the page looks for newer
# versions. Empty (the default) builds a page that makes no such request.

set(KALVRETH_SITE_URL "" CACHE STRING "Web site the page asks for the latest version (empty: no update check)")

find_program(KALVRETH_NPM npm)
find_program(KALVRETH_NODE node)
if(NOT KALVRETH_NPM OR NOT KALVRETH_NODE)
  message(FATAL_ERROR "The interface page is built with Node.js (18 or newer) and npm, and they were not found. "
                      "Run scripts/setup.sh (as root it installs them with apt, and the page's npm packages), "
                      "then configure again.")
endif()

set(KALVRETH_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(KALVRETH_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
set(_ui_stamp ${CMAKE_BINARY_DIR}/ui-dist.stamp)
set(_ui_generated ${CMAKE_BINARY_DIR}/generated/ui_assets_data.cpp)

# Everything the page's build reads, so an edit to any of it rebuilds the page.
file(GLOB_RECURSE _ui_sources CONFIGURE_DEPENDS ${KALVRETH_UI_DIR}/src/* ${KALVRETH_UI_DIR}/public/*)
list(APPEND _ui_sources ${KALVRETH_UI_DIR}/index.html ${KALVRETH_UI_DIR}/package.json
     ${KALVRETH_UI_DIR}/package-lock.json ${KALVRETH_UI_DIR}/vite.config.ts ${KALVRETH_UI_DIR}/tsconfig.json
     ${CMAKE_SOURCE_DIR}/scripts/setup-ui.sh)
# The build settings as a file that changes only when they do.
set(_ui_settings ${CMAKE_BINARY_DIR}/ui-build-settings.txt)
file(CONFIGURE OUTPUT ${_ui_settings} CONTENT "VITE_SITE_URL=${KALVRETH_SITE_URL}\n")

# setup-ui.sh installs ui/node_modules from the lock file when needed; the
# output goes to this build folder, so several build folders never share it.
add_custom_command(
  OUTPUT ${_ui_stamp}
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/setup-ui.sh
  COMMAND ${CMAKE_COMMAND} -E env VITE_SITE_URL=${KALVRETH_SITE_URL}
          ${KALVRETH_NPM} run build --silent -- --outDir ${KALVRETH_UI_DIST} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${_ui_stamp}
  WORKING_DIRECTORY ${KALVRETH_UI_DIR}
  DEPENDS ${_ui_sources} ${_ui_settings}
  COMMENT "Building the interface page (npm run build)"
  VERBATIM)

add_custom_command(
  OUTPUT ${_ui_generated}
  COMMAND ${CMAKE_COMMAND} -DDIST=${KALVRETH_UI_DIST} -DOUT=${_ui_generated} -P
          ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${_ui_stamp} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  COMMENT "Embedding the interface page"
  VERBATIM)

add_library(kalvreth_assets STATIC src/shell/assets/assets.cpp ${_ui_generated})
target_include_directories(kalvreth_assets PUBLIC src)
