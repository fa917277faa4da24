/*
 * Defines the version text, "0.1.0" unless the build sets OMB_HOST_VERSION.
 */
#include "host/core/version.h"

#ifndef OMB_HOST_VERSION
#define OMB_HOST_VERSION "0.1.0"
#endif

namespace omb::host {

extern const std::string_view kVersion = OMB_HOST_VERSION;

}  // namespace omb::host
