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
