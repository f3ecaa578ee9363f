# The desktop program `kalvreth`: the engine in one GTK 3 window with a
# WebKitGTK 4.1 view. Built when the option is on and WebKitGTK is installed;
# kalvreth-node (the same engine, interface in a browser) is built either way.
option(KALVRETH_DESKTOP "Build the desktop program kalvreth (needs WebKitGTK 4.1)" ON)
if(KALVRETH_DESKTOP)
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
