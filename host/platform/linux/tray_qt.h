#pragma once
// The tray icon and panel on a Linux desktop, with Qt 6.
#include <memory>

#include "host/core/tray_ui.h"

namespace omb::host::linux_impl {

std::unique_ptr<TrayUi> makeQtTray();

}  // namespace omb::host::linux_impl
