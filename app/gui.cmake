# The skin engine and its controls (Qt Widgets).
add_library(cw_skin STATIC
  skin/CSkinObj.cpp skin/CSkinImage.cpp skin/CSkinGroup.cpp skin/CSkinWindow.cpp
  skin/CStripButton.cpp skin/CHoverButton.cpp skin/CZoomSlider.cpp skin/CSkinListCtrl.cpp)
set_target_properties(cw_skin PROPERTIES AUTOMOC ON)
target_link_libraries(cw_skin PUBLIC cw_skin_core picload Qt6::Widgets)
