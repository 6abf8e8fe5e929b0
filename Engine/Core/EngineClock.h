// SPDX-License-Identifier: MIT
#pragma once
// The engine's free-running clock: one process-wide wall-clock timer, started
// on the first reading by any engine (thread-safe one-time start). A reading
// is the number of microseconds since that first reading, as a 64-bit value:
// it never wraps and keeps microsecond resolution however long the process
// lives. Any thread.
#include <cstdint>

#include "player/Export.h"

namespace Tavrix {
namespace Player {

TAVRIX_PLAYER_API std::int64_t EngineClockNow();

// A reading for an elapsed time in nanoseconds: whole microseconds, in
// integer arithmetic throughout (no floating point that coarsens with age).
TAVRIX_PLAYER_API std::int64_t EngineClockMicroseconds(std::int64_t elapsedNanoseconds);

}  // namespace Player
}  // namespace Tavrix
