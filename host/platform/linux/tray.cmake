# The tray icon and status panel with Qt 6: QSystemTrayIcon speaks the
# StatusNotifierItem and XEmbed trays; the panel is a frameless tool window.
add_library(omb_host_tray_qt STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tray_qt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panel_widget.cpp
)
target_include_directories(omb_host_tray_qt PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(omb_host_tray_qt PUBLIC omb_host_tray PRIVATE omb_common Qt6::Widgets PkgConfig::XCB)
