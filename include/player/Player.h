// SPDX-License-Identifier: MIT
#pragma once
// Everything a host needs, with one include: the engine interfaces and entry
// point, the observer registry, the media and core support interfaces a host
// implements, the stream adapters, the engine's exceptions, the helper over
// a player system and the version. Kept cheap to compile: the engine class
// lives in player/PlayerEngine.h and the threading toolkit in
// player/Threading.h.
#include "outside/core_support/Exception.h"
#include "outside/core_support/RefCountable.h"
#include "outside/media/Media.h"
#include "player/EventPublisher.h"
#include "player/Export.h"
#include "player/PlaybackRate.h"
#include "player/PlayerHelper.h"
#include "player/PlayerInterfaces.h"
#include "player/PlayerVersion.h"
#include "Engine/Adapters/PlayerStreams.h"
#include "Engine/Errors/PlayerException.h"
