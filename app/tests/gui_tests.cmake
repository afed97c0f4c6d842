# Tests of the skin engine, the controls and the main window (Qt offscreen platform), and the
# program itself under an X server.
find_package(X11 QUIET)
if(X11_FOUND)
  add_executable(xwindowcheck XWindowCheck.cpp)
  target_link_libraries(xwindowcheck PRIVATE X11::X11 Qt6::Gui)
endif()
