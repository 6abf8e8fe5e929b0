// SPDX-License-Identifier: MIT
#include "player/PlayerVersion.h"

namespace Tavrix {
namespace Player {

// Both functions return version macros expanded when this source is compiled, so a host's
// differing header cannot change the answer.
PlayerVersion GetPlayerVersion() noexcept {
    return PlayerVersion{TAVRIX_PLAYER_VERSION_MAJOR, TAVRIX_PLAYER_VERSION_MINOR, TAVRIX_PLAYER_VERSION_PATCH};
}

const char* GetPlayerVersionString() noexcept { return TAVRIX_PLAYER_VERSION_STRING; }

}  // namespace Player
}  // namespace Tavrix
