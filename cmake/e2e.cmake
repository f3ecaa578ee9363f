# The browser tests' npm packages (tests/e2e: playwright-core, which drives
# Debian's Chromium). Installed while building, where the network is
# reachable; the tests themselves run in a namespace without it. The script
# returns at once when the install is complete.
add_custom_target(kalvreth_e2e_packages ALL
  COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e/setup.sh
  COMMENT "Checking the browser tests' npm packages"
  VERBATIM)
