# The skin engine and its controls (Qt Widgets).
add_library(cw_skin STATIC
  skin/CSkinObj.cpp skin/CSkinImage.cpp skin/CSkinGroup.cpp skin/CSkinWindow.cpp
  skin/CStripButton.cpp skin/CHoverButton.cpp skin/CZoomSlider.cpp skin/CSkinListCtrl.cpp skin/CThumbSlider.cpp skin/CRegionBitmapButton.cpp)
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

add_library(cw_app STATIC
  AppResources.cpp AppMessageBox.cpp EngineSeam.cpp MediaRuntimeCheck.cpp CMainDlg.cpp CMainDlgClips.cpp CMainApp.cpp
  CTemplateDialog.cpp CAboutDlg.cpp CChooseDir.cpp CDeleteIconDlg.cpp COptionDlg.cpp CSplitOptionDlg.cpp
  DisplayCheck.cpp HelpManual.cpp OwnFilterRegistration.cpp
  CFilterClip.cpp CFilterPageHost.cpp CIVStream.cpp COleSkin.cpp FilterModeTable.cpp CMainDlgFilters.cpp CChartWnd.cpp
  CMainDlgDrag.cpp)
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

# The player: its window, the time display, the go-to dialog and the Qt back ends of the renderers.
target_sources(cw_app PRIVATE CMainDlgPlayer.cpp CPlayerWnd.cpp CTimeCodeWnd.cpp CGotoFrameDlg.cpp)
target_link_libraries(cw_app PUBLIC cw_platform_qt)
