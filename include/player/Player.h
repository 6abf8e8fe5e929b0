#pragma once
// Everything a host needs, with one include: the engine interfaces and entry
// point, the observer registry, the threading toolkit, the media and core
// support interfaces a host implements, the engine class for hosts that call
// its synchronous operations directly, and the engine's exceptions.
#include "outside/core_support/Exception.h"
#include "outside/core_support/RefCountable.h"
#include "outside/media/Media.h"
#include "player/EventPublisher.h"
#include "player/Export.h"
#include "player/PlayerInterfaces.h"
#include "player/PlayerSync.h"
#include "player/PlayerThread.h"
#include "player/SmartTimer.h"
#include "Engine/Adapters/PlayerStreams.h"
#include "Engine/Core/PlayerCore.h"
#include "Engine/Core/PlayerSystem.h"
#include "Engine/Errors/PlayerException.h"
