# The player in the main window against ffmpeg's decode of the same files.
cw_add_gtest(app_player_tests SOURCES PlayerTest.cpp QtTestMain.cpp LIBS cw_app Qt6::Test FIXTURES TIMEOUT 900)
if(TARGET app_player_tests)
  add_dependencies(app_player_tests cutweave_bundle)
  if(TARGET editres_bundle)
    add_dependencies(app_player_tests editres_bundle)
  endif()
endif()

# The clip list, the splits by the user's settings and the joins through the main dialog.
if(TARGET mpeg_peer_tools AND TARGET cw_engine_dialogs)
  cw_add_gtest(app_clip_join_tests SOURCES ClipJoinTest.cpp QtTestMain.cpp
    LIBS cw_app mpeg_peer_tools Qt6::Test FIXTURES TIMEOUT 900)
  if(TARGET app_clip_join_tests)
    add_dependencies(app_clip_join_tests cutweave_bundle)
    if(TARGET editres_bundle)
      add_dependencies(app_clip_join_tests editres_bundle)
    endif()
  endif()
endif()
# The same under a virtual X server with real clicks (xvfb-run and xdotool; not run without them).
find_program(CW_XVFB_RUN xvfb-run)
find_program(CW_XDOTOOL xdotool)
if(TARGET mpeg_peer_tools AND TARGET cw_engine_dialogs AND CW_XVFB_RUN AND CW_XDOTOOL)
  add_executable(app_clip_split_x ClipSplitXTest.cpp QtTestMain.cpp)
  target_link_libraries(app_clip_split_x PRIVATE cw_app mpeg_peer_tools Qt6::Test cw_testmain GTest::gtest
    Threads::Threads)
  target_compile_definitions(app_clip_split_x PRIVATE
    CW_SOURCE_DIR="${CMAKE_SOURCE_DIR}" CW_FIXTURE_DIR="${CW_FIXTURE_DIR}" CW_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(app_clip_split_x cutweave_bundle)
  add_test(NAME app_clip_split_xvfb
    COMMAND ${CW_XVFB_RUN} -a -s "-screen 0 1024x768x24" $<TARGET_FILE:app_clip_split_x>)
  set_tests_properties(app_clip_split_xvfb PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED media
    ENVIRONMENT "QT_QPA_PLATFORM=xcb;ASAN_OPTIONS=detect_leaks=0")
endif()
