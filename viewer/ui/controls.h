#pragma once
// Ids the hit test returns and onAction runs.
namespace omb::viewer {

enum Control : int {
  kNoControl = 0,
  kDisconnect = 1,
  kFullscreen = 2,
  kSendFile = 3,
  kRemoteFiles = 4,
  kQuality = 5,
  kConnect = 6,
  kSettings = 7,
  kCodeBox = 8,
  kSave = 9,
  kCancel = 10,
  kReconnect = 11,
  kSound = 30,  // after the file panel's ids
  kClipSync = 31,
};

}  // namespace omb::viewer
