#pragma once

#include <cstdint>

// Timing of a device's update loop as seen by a reader on the other end.
// The reader may lag behind the device, so frames can already be queued when
// it starts the clock; reading eight frames at 50 ms and expecting at least six
// intervals tolerates a lag of up to two intervals on a loaded machine.
constexpr int64_t kTestInterval          = 50000;
constexpr int     kIntervalFrames        = 8;
constexpr int64_t kIntervalFramesMinimum = (kIntervalFrames - 2) * kTestInterval;
