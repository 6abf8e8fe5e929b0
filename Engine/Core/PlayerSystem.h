// SPDX-License-Identifier: MIT
#pragma once
// The player system a host holds: one engine behind IPlayerCore and
// IPlayerControl, and its observer registry. Releasing the last reference to
// the system shuts the engine down, even while the host still holds engine
// pointers. Any thread: released inside one of the engine's callbacks or on
// its job worker, the shutdown runs on a teardown thread just after.
#include <boost/intrusive_ptr.hpp>

#include "Engine/Core/PlayerCore.h"
#include "player/Export.h"
#include "player/PlayerInterfaces.h"

namespace Tavrix {
namespace Player {

class TAVRIX_PLAYER_API PlayerSystem final : public IPlayerSystem {
public:
    // Creates a player system with a new engine; raises when the engine
    // cannot be built.
    static boost::intrusive_ptr<IPlayerSystem> CreateRT();

    boost::intrusive_ptr<IPlayerCore> GetPlayerCore() override;
    boost::intrusive_ptr<IPlayerControl> GetPlayerControl() override;
    Tavrix::Core::EventPublisher<IPlayerEventObserver>& GetEventSender() override;

    TAVRIX_IMPLEMENT_REFCOUNT(PlayerSystem)

private:
    PlayerSystem();
    ~PlayerSystem() override;

    boost::intrusive_ptr<PlayerCoreImpl> m_pEngine;  // one counted reference, fixed for the system's life
    RefCountImpl m_refCount;
};

}  // namespace Player
}  // namespace Tavrix
