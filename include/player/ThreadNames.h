// SPDX-License-Identifier: MIT
#pragma once
/// @file
/// Names of threads, as debuggers and `top -H` show them.
#include "player/Export.h"

namespace Tavrix {
namespace Player {

/// Names the calling thread; at most 15 characters are kept (the system's
/// limit). The engine names its own threads tvx-worker, tvx-reader,
/// tvx-present, tvx-sync, tvx-position and tvx-teardown (a shutdown handed
/// off by a release made inside a callback). Any thread; takes no lock;
/// raises nothing (a name the system refuses is ignored).
TAVRIX_PLAYER_API void PlayerSetCurrentThreadName(const char* name) noexcept;

}  // namespace Player
}  // namespace Tavrix
