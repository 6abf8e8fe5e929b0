// SPDX-License-Identifier: MIT
#include "Engine/Core/PlayerSystem.h"

namespace Tavrix {
namespace Player {

PlayerSystem::PlayerSystem() : m_pEngine(new PlayerCoreImpl()) {}

PlayerSystem::~PlayerSystem() {
    // The engine may outlive the system (the host may hold engine pointers);
    // its threads end here all the same: at once on a host thread, or on a
    // teardown thread when the host lets go of the system from inside one of
    // the engine's callbacks or on its job worker, where the shutdown would
    // wait for the thread it runs on (see PlayerCore.cpp).
    m_pEngine->DeinitializeFromSystem();
}

boost::intrusive_ptr<IPlayerSystem> PlayerSystem::CreateRT() {
    return boost::intrusive_ptr<IPlayerSystem>(new PlayerSystem());
}

boost::intrusive_ptr<IPlayerCore> PlayerSystem::GetPlayerCore() {
    return boost::intrusive_ptr<IPlayerCore>(m_pEngine.get());
}

boost::intrusive_ptr<IPlayerControl> PlayerSystem::GetPlayerControl() {
    return boost::intrusive_ptr<IPlayerControl>(m_pEngine.get());
}

Tavrix::Core::EventPublisher<IPlayerEventObserver>& PlayerSystem::GetEventSender() {
    return m_pEngine->GetEventSender();
}

boost::intrusive_ptr<IPlayerSystem> CreateRTPlayerSystem() { return PlayerSystem::CreateRT(); }

void WaitForEngineTeardowns() { PlayerCoreImpl::WaitForHandedOffTeardowns(); }

}  // namespace Player
}  // namespace Tavrix
