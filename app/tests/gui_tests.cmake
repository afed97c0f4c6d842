# Tests of the skin engine, the controls and the main window (Qt offscreen platform), and the
# program itself under an X server.
find_package(X11 QUIET)
if(X11_FOUND)
  add_executable(droptargetcheck DropTargetCheck.cpp)
  target_link_libraries(droptargetcheck PRIVATE Qt6::Widgets)
  add_executable(xwindowcheck XWindowCheck.cpp)
  target_link_libraries(xwindowcheck PRIVATE X11::X11 Qt6::Gui)
  target_include_directories(xwindowcheck PRIVATE ${CMAKE_SOURCE_DIR})
endif()

find_package(Qt6 QUIET COMPONENTS Test)
cw_add_gtest(app_skin_tests SOURCES SkinEngineTest.cpp RegionBitmapButtonTest.cpp QtTestMain.cpp LIBS cw_skin Qt6::Test)
if(TARGET app_skin_tests)
  add_dependencies(app_skin_tests cutweave_bundle)
endif()

if(TARGET xwindowcheck)
  add_test(NAME app_main_window_xvfb
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/xvfb_main_window.sh ${CMAKE_BINARY_DIR}/bin ${CMAKE_CURRENT_BINARY_DIR}/xvfb)
  set_tests_properties(app_main_window_xvfb PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()

if(TARGET xwindowcheck)
  add_test(NAME app_auto_split_xvfb
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/xvfb_auto_split.sh ${CMAKE_BINARY_DIR}/bin ${CMAKE_CURRENT_BINARY_DIR}/xvfb_split
            ${CW_FIXTURE_DIR}/app_closed_72s.mpg)
  set_tests_properties(app_auto_split_xvfb PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 FIXTURES_REQUIRED media
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()

# --help and --version answer without a window (no display needed).
add_test(NAME app_command_line
  COMMAND sh -c "'${CMAKE_BINARY_DIR}/bin/cutweave' --help | grep -q '^Usage: cutweave' && '${CMAKE_BINARY_DIR}/bin/cutweave' --version | grep -q '^KV Cutweave ' && ! '${CMAKE_BINARY_DIR}/bin/cutweave' --bogus 2>/dev/null")
set_tests_properties(app_command_line PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=xcb;DISPLAY=")

cw_add_gtest(app_main_tests SOURCES MainDlgTest.cpp QtTestMain.cpp LIBS cw_app Qt6::Test)
if(TARGET app_main_tests)
  add_dependencies(app_main_tests cutweave_bundle)
endif()

cw_add_resource_bundle(cwtest_localepack FILES res/localepack.rc)
cw_add_gtest(app_resources_tests SOURCES AppResourcesTest.cpp QtTestMain.cpp LIBS cw_app)
if(TARGET app_resources_tests)
  add_dependencies(app_resources_tests cutweave_bundle cwtest_localepack_bundle)
endif()

if(TARGET mpeg_peer_tools)
  cw_add_gtest(app_main_jobs_tests SOURCES MainWindowJobsTest.cpp QtTestMain.cpp
    LIBS cw_app mpeg_peer_tools Qt6::Test FIXTURES TIMEOUT 900)
  if(TARGET app_main_jobs_tests)
    add_dependencies(app_main_jobs_tests cutweave_bundle)
  endif()
endif()

# Installed copies of the program: the install into a temporary prefix, the program started from
# there under an X server, two copies one after the other with the first deleted, a missing
# resource bundle and a start without a display (scripts/check-install.sh).
if(TARGET xwindowcheck AND TARGET cw_engine)
  add_executable(ac3playcheck Ac3PlayCheck.cpp)
  target_link_libraries(ac3playcheck PRIVATE cw_engine)
  add_test(NAME app_installed_copies
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-install.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(app_installed_copies PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()

include(${CMAKE_CURRENT_SOURCE_DIR}/player_tests.cmake)

# The effect plug-ins: joins through each of them judged by ffmpeg, their pages and stored state.
if(TARGET mpeg_peer_tools AND TARGET cwfx)
  cw_add_gtest(app_plugin_join_tests SOURCES PluginJoinTest.cpp QtTestMain.cpp
    LIBS cw_app mpeg_peer_tools Qt6::Test FIXTURES TIMEOUT 900)
  if(TARGET app_plugin_join_tests)
    add_dependencies(app_plugin_join_tests cwfx cutweave_bundle)
  endif()
endif()
if(TARGET cwfx)
  cw_add_gtest(app_plugin_page_tests SOURCES PluginPageTest.cpp QtTestMain.cpp LIBS cw_app Qt6::Test FIXTURES)
  if(TARGET app_plugin_page_tests)
    add_dependencies(app_plugin_page_tests cwfx cutweave_bundle)
  endif()
endif()
if(TARGET cwfx)
  cw_add_gtest(app_filter_mode_tests SOURCES FilterModeTest.cpp QtTestMain.cpp LIBS cw_app Qt6::Test FIXTURES)
  if(TARGET app_filter_mode_tests)
    add_dependencies(app_filter_mode_tests cwfx cutweave_bundle)
  endif()
endif()

# Under an X server, by real X input: the list clipboard, a drag between the two lists, a file
# dragged out to another X client, and a filter mode with its plug-in's page (screenshots).
if(TARGET xwindowcheck AND TARGET cwfx)
  add_test(NAME app_list_drag_xvfb
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/xvfb_list_drag.sh ${CMAKE_BINARY_DIR}/bin ${CMAKE_CURRENT_BINARY_DIR}/xvfb_drag
            ${CW_FIXTURE_DIR}/enc_a.mpg)
  set_tests_properties(app_list_drag_xvfb PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 FIXTURES_REQUIRED media
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()
