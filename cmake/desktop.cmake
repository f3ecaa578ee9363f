# The desktop program `kalvreth`: the engine in one GTK 3 window with a
# WebKitGTK 4.1 view. Built when the option is on and WebKitGTK is installed;
# kalvreth-node (the same engine, interface in a browser) is built either way.
option(KALVRETH_DESKTOP "Build the desktop program kalvreth (needs WebKitGTK 4.1)" ON)
if(KALVRETH_DESKTOP AND NOT WIN32)
  pkg_check_modules(WEBKITGTK IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
  if(WEBKITGTK_FOUND)
    file(GLOB KALVRETH_DESKTOP_SOURCES CONFIGURE_DEPENDS src/shell/desktop/*.cpp)
    add_executable(kalvreth src/main_desktop.cpp ${KALVRETH_DESKTOP_SOURCES})
    target_link_libraries(kalvreth PRIVATE kalvreth_core kalvreth_assets PkgConfig::WEBKITGTK)
    set_target_properties(kalvreth PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  else()
    message(WARNING "WebKitGTK 4.1 was not found, so the desktop program kalvreth is not built; kalvreth-node "
                    "is. Install it with scripts/setup.sh (package libwebkit2gtk-4.1-dev), or configure with "
                    "-DKALVRETH_DESKTOP=OFF to build without the window and without this warning.")
  endif()
endif()

# On Windows: kalvreth.exe serves the same page from the engine on a loopback
# address and shows it in an app window of the Edge that ships with Windows;
# its notification-area icon carries "Open" and "Quit".
if(KALVRETH_DESKTOP AND WIN32)
  file(GLOB KALVRETH_WINDOWS_SHELL_SOURCES CONFIGURE_DEPENDS src/shell/windows/*.cpp)
  add_executable(kalvreth WIN32 src/main_desktop_windows.cpp ${KALVRETH_WINDOWS_SHELL_SOURCES})
  target_link_libraries(kalvreth PRIVATE kalvreth_core kalvreth_web kalvreth_assets)
  set_target_properties(kalvreth PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

  # The installer kalvreth-setup.exe, by Debian's NSIS.
  find_program(KALVRETH_MAKENSIS makensis)
  if(KALVRETH_MAKENSIS)
    set(_setup ${CMAKE_BINARY_DIR}/kalvreth-setup.exe)
    add_custom_command(
      OUTPUT ${_setup}
      COMMAND ${KALVRETH_MAKENSIS} -V2 -DBUILD_DIR=${CMAKE_BINARY_DIR} -DOUT_FILE=${_setup}
              -DVERSION=${PROJECT_VERSION} ${CMAKE_SOURCE_DIR}/installer/kalvreth.nsi
      DEPENDS kalvreth kalvreth-node ${CMAKE_SOURCE_DIR}/installer/kalvreth.nsi
      COMMENT "Building the installer kalvreth-setup.exe (makensis)"
      VERBATIM)
    add_custom_target(kalvreth_installer ALL DEPENDS ${_setup})
  else()
    message(WARNING "makensis was not found (package nsis): the installer is not built")
  endif()
endif()
