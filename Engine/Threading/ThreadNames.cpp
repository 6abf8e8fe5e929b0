// SPDX-License-Identifier: MIT
#include "player/ThreadNames.h"

#include <pthread.h>

#include <cstring>

namespace Tavrix {
namespace Player {

void PlayerSetCurrentThreadName(const char* name) noexcept {
    if (!name) return;
    // The kernel keeps 15 characters and the terminating zero; a longer name
    // is refused, so it is cut here.
    char shortName[16];
    std::strncpy(shortName, name, sizeof shortName - 1);
    shortName[sizeof shortName - 1] = '\0';
    pthread_setname_np(pthread_self(), shortName);
}

}  // namespace Player
}  // namespace Tavrix
