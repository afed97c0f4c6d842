# The skin engine and its controls (Qt Widgets): every skin source but the Qt-free core's.
file(GLOB CW_SKIN_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/skin/*.cpp)
list(REMOVE_ITEM CW_SKIN_SOURCES ${CW_SKIN_CORE_SOURCES})
add_library(cw_skin STATIC ${CW_SKIN_SOURCES})
set_target_properties(cw_skin PROPERTIES AUTOMOC ON)
target_link_libraries(cw_skin PUBLIC cw_skin_core picload Qt6::Widgets)

# The program's resources: strings, dialogs, menus, accelerators and the skin archive.
add_executable(skingen skin/tools/SkinGen.cpp)
target_link_libraries(skingen PRIVATE cw_skin_core Qt6::Gui)
set(CW_SKIN_ZIP ${CMAKE_CURRENT_BINARY_DIR}/skinblue.zip)
set(CW_ICON ${CMAKE_CURRENT_BINARY_DIR}/cutweave.png)
add_custom_command(OUTPUT ${CW_SKIN_ZIP} ${CW_ICON}
  COMMAND skingen ${CW_SKIN_ZIP} ${CW_ICON}
  DEPENDS skingen
  COMMENT "Skin archive skinblue.zip and the program's icon")
cw_add_resource_bundle(cutweave FILES res/cutweave.rc GENERATED ${CW_SKIN_ZIP} ${CW_ICON})

# The program's windows, dialogs and player: every source of this folder but the program's main.
file(GLOB CW_APP_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
list(REMOVE_ITEM CW_APP_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
add_library(cw_app STATIC ${CW_APP_SOURCES})
set_target_properties(cw_app PROPERTIES AUTOMOC ON)
target_link_libraries(cw_app PUBLIC cw_skin dropframe cw_res cw_res_widgets PkgConfig::FFMPEG)
# The window drives the editing engine through its facade; the engine's option dialogs open from it.
target_compile_definitions(cw_app PRIVATE CW_HAVE_ENGINE CW_VERSION="${PROJECT_VERSION}")
target_link_libraries(cw_app PUBLIC cw_engine cw_engine_dialogs)

# The start without a display is told apart from one whose display cannot be opened.
pkg_check_modules(XCB IMPORTED_TARGET xcb)
if(TARGET PkgConfig::XCB)
  target_compile_definitions(cw_app PRIVATE CW_HAVE_XCB)
  target_link_libraries(cw_app PRIVATE PkgConfig::XCB)
endif()

# The manual: HTML pages copied beside the program (bin/help), where the program looks first.
file(GLOB CW_HELP_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/help/*)
set(CW_HELP_STAMP ${CMAKE_CURRENT_BINARY_DIR}/help.stamp)
add_custom_command(OUTPUT ${CW_HELP_STAMP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin/help
  COMMAND ${CMAKE_COMMAND} -E copy ${CW_HELP_FILES} ${CMAKE_BINARY_DIR}/bin/help/
  COMMAND ${CMAKE_COMMAND} -E touch ${CW_HELP_STAMP}
  DEPENDS ${CW_HELP_FILES}
  COMMENT "The manual")
add_custom_target(cutweave_help ALL DEPENDS ${CW_HELP_STAMP})

add_executable(cutweave main.cpp)
target_link_libraries(cutweave PRIVATE cw_app)
add_dependencies(cutweave cutweave_bundle cutweave_help)
# The effect plug-ins it registers and offers at every start.
if(TARGET cwfx)
  add_dependencies(cutweave cwfx)
endif()

# The player (its window, the time display, the go-to dialog) draws through the Qt back ends of
# the renderers.
target_link_libraries(cw_app PUBLIC cw_platform_qt)
