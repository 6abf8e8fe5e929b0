// SPDX-License-Identifier: MIT
#include "Engine/Core/EngineClock.h"

#include <boost/timer/timer.hpp>

namespace Tavrix {
namespace Player {

std::int64_t EngineClockMicroseconds(std::int64_t elapsedNanoseconds) { return elapsedNanoseconds / 1000; }

std::int64_t EngineClockNow() {
    // Function-local static: started once, on first use, by whichever thread
    // gets here first; readings from other threads only read it.
    static const boost::timer::cpu_timer timer;
    return EngineClockMicroseconds(static_cast<std::int64_t>(timer.elapsed().wall));
}

}  // namespace Player
}  // namespace Tavrix
