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

# Transitions between the clip list's clips and the timeline preview in the player.
if(TARGET cw_engine_dialogs)
  cw_add_gtest(app_clip_edit_tests SOURCES ClipEditTest.cpp QtTestMain.cpp LIBS cw_app Qt6::Test FIXTURES TIMEOUT 300)
  if(TARGET app_clip_edit_tests)
    add_dependencies(app_clip_edit_tests cutweave_bundle)
    if(TARGET editres_bundle)
      add_dependencies(app_clip_edit_tests editres_bundle)
    endif()
  endif()
endif()

# Ten seconds of playback on the system clock (no sound server reachable).
cw_add_gtest(app_player_playback_tests SOURCES PlayerPlaybackTest.cpp QtTestMain.cpp LIBS cw_app Qt6::Test FIXTURES
  TIMEOUT 300)

# Sound through a PulseAudio daemon the test starts (a null sink recorded from its monitor).
cw_add_gtest(app_player_sound_tests SOURCES PlayerSoundTest.cpp QtTestMain.cpp LIBS cw_app Qt6::Test FIXTURES
  TIMEOUT 300)

# The information windows against ffprobe.
cw_add_gtest(app_info_tests SOURCES InfoWindowTest.cpp QtTestMain.cpp LIBS cw_app Qt6::Test FIXTURES TIMEOUT 300)
if(TARGET app_info_tests AND TARGET editres_bundle)
  add_dependencies(app_info_tests editres_bundle)
endif()

# The program plays a file under an X server (real input events, a screenshot of the picture).
if(TARGET xwindowcheck)
  add_test(NAME app_player_xvfb
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/xvfb_player.sh ${CMAKE_BINARY_DIR}/bin ${CMAKE_CURRENT_BINARY_DIR}/xvfb_player
      ${CW_FIXTURE_DIR}/app_play12.mpg)
  set_tests_properties(app_player_xvfb PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77 FIXTURES_REQUIRED media
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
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

# A join to AVI chosen in the engine's AVI dialog, in a process of its own (the main dialog's
# "Editor" job list outlives one window).
if(TARGET mpeg_peer_tools AND TARGET cw_engine_dialogs)
  cw_add_gtest(app_avi_join_tests SOURCES AviJoinTest.cpp QtTestMain.cpp
    LIBS cw_app mpeg_peer_tools Qt6::Test FIXTURES TIMEOUT 900)
  if(TARGET app_avi_join_tests)
    add_dependencies(app_avi_join_tests cutweave_bundle)
    if(TARGET editres_bundle)
      add_dependencies(app_avi_join_tests editres_bundle)
    endif()
  endif()
endif()

# A double click on a clip plays the timeline; the timeline chart's scroll bars, playhead and
# double clicks: real X input under a virtual X server.
if(TARGET cw_engine_dialogs AND CW_XVFB_RUN AND CW_XDOTOOL)
  add_executable(app_timeline_x TimelineXTest.cpp QtTestMain.cpp)
  target_link_libraries(app_timeline_x PRIVATE cw_app Qt6::Test cw_testmain GTest::gtest Threads::Threads)
  target_compile_definitions(app_timeline_x PRIVATE
    CW_SOURCE_DIR="${CMAKE_SOURCE_DIR}" CW_FIXTURE_DIR="${CW_FIXTURE_DIR}" CW_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(app_timeline_x cutweave_bundle)
  if(TARGET editres_bundle)
    add_dependencies(app_timeline_x editres_bundle)
  endif()
  add_test(NAME app_timeline_xvfb
    COMMAND ${CW_XVFB_RUN} -a -s "-screen 0 1280x800x24" $<TARGET_FILE:app_timeline_x>)
  set_tests_properties(app_timeline_xvfb PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED media
    ENVIRONMENT "QT_QPA_PLATFORM=xcb;ASAN_OPTIONS=detect_leaks=0")
endif()

# Joins from the window into DV-AVI and Windows Media files.
if(TARGET mpeg_peer_tools AND TARGET cw_engine_dialogs)
  cw_add_gtest(app_writer_join_tests SOURCES WriterWindowJoinTest.cpp QtTestMain.cpp
    LIBS cw_app mpeg_peer_tools Qt6::Test FIXTURES TIMEOUT 900)
  if(TARGET app_writer_join_tests)
    add_dependencies(app_writer_join_tests cutweave_bundle)
    if(TARGET editres_bundle)
      add_dependencies(app_writer_join_tests editres_bundle)
    endif()
  endif()
endif()
