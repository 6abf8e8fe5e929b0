// SPDX-License-Identifier: MIT
#pragma once
/// @file
/// The engine class PlayerCoreImpl and the player system PlayerSystem, for
/// hosts that call the engine's synchronous operations directly. This header
/// reaches the engine's private members and Boost.Thread; player/Player.h
/// does not include it, and most hosts need only player/Player.h with
/// PlayerHelper.
#include "player/Player.h"
#include "player/Threading.h"
#include "Engine/Core/PlayerCore.h"
#include "Engine/Core/PlayerSystem.h"
