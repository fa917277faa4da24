#pragma once
// DXGI output duplication over Direct3D 11, for the DXGI capture worker.
// dxgi.dll and d3d11.dll are loaded by the worker when it starts; a system
// without them has no duplication and capture stays with GDI.
#include <memory>

#include "host/video/dxgi_duplication.h"

namespace omb::video {

std::unique_ptr<DuplicationPlatform> createD3D11Duplication();

}  // namespace omb::video
