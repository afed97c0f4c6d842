# Tests of the skin engine, the controls and the main window (Qt offscreen platform), and the
# program itself under an X server.
find_package(X11 QUIET)
if(X11_FOUND)
  add_executable(xwindowcheck XWindowCheck.cpp)
  target_link_libraries(xwindowcheck PRIVATE X11::X11 Qt6::Gui)
endif()

find_package(Qt6 QUIET COMPONENTS Test)
cw_add_gtest(app_skin_tests SOURCES SkinEngineTest.cpp QtTestMain.cpp LIBS cw_skin Qt6::Test)
if(TARGET app_skin_tests)
  add_dependencies(app_skin_tests cutweave_bundle)
endif()
