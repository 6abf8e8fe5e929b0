// SPDX-License-Identifier: MIT
#pragma once
/// @file
/// The library's version at run time, beside the header version of
/// player/Version.h.
#include "player/Export.h"
#include "player/Version.h"

namespace Tavrix {
namespace Player {

/// A version as three numbers.
struct PlayerVersion {
    int versionMajor;  ///< TAVRIX_PLAYER_VERSION_MAJOR of the build
    int versionMinor;  ///< TAVRIX_PLAYER_VERSION_MINOR of the build
    int versionPatch;  ///< TAVRIX_PLAYER_VERSION_PATCH of the build
};

/// The version of the library the process runs with (which may differ from
/// the headers the host was compiled with). Any thread; takes no lock;
/// raises nothing.
TAVRIX_PLAYER_API PlayerVersion GetPlayerVersion() noexcept;

/// The same as a text, e.g. "0.2.0"; a static string. Any thread; takes no
/// lock; raises nothing.
TAVRIX_PLAYER_API const char* GetPlayerVersionString() noexcept;

}  // namespace Player
}  // namespace Tavrix
