// SPDX-License-Identifier: MIT
#pragma once
/// @file
/// The threading toolkit the engine is built on, for hosts that use it:
/// recursive mutexes and events, threads with a pause gate, the periodic
/// timer, and thread names. Not included by player/Player.h (it reaches
/// Boost.Thread, which is large).
#include "player/PlayerSync.h"
#include "player/PlayerThread.h"
#include "player/SmartTimer.h"
#include "player/ThreadNames.h"
