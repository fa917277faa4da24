#pragma once
// "-apply-update": this program started as the updater copy of an older
// host (see host/update/apply_update.h).
#include "host/core/platform.h"
#include "host/core/startup.h"
#include "host/update/apply_update.h"

namespace omb::host {

// Waits for the old host, replaces its program, starts it again and removes
// this copy. The exit status: 0 when the new program was put in place.
int runApplyUpdate(const update::ApplyRequest& req, HostPlatform& plat, const StartOptions& opts);

}  // namespace omb::host
