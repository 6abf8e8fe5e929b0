// SPDX-License-Identifier: MIT
#include "player/PlayerHelper.h"

#include <array>
#include <condition_variable>
#include <mutex>

#include "Engine/Core/PlayerCore.h"
#include "Engine/Errors/PlayerException.h"
#include "Engine/Errors/PlayerRaise.h"

namespace Tavrix {
namespace Player {

namespace {
constexpr std::size_t kStatusCount = 7;  // Stopped .. EndOfStream

bool IsKnownStatus(IPlayerControl::Statuses status) {
    return int(status) >= 0 && std::size_t(status) < kStatusCount;
}
}  // namespace

// The observer runs on whichever engine thread publishes (after every engine
// lock); waiters are host threads. m_mutex guards m_published.
struct PlayerHelper::State final : IPlayerEventObserver {
    boost::intrusive_ptr<IPlayerSystem> system;
    boost::intrusive_ptr<PlayerCoreImpl> engine;  // the system's engine, kept until after the unsubscription

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::array<bool, kStatusCount> m_published{};  // published and not yet handed out by a wait

    void OnPositionChanged(int64) override {}
    void OnStatusChanged(IPlayerControl::Statuses status) override {
        if (!IsKnownStatus(status)) return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_published[std::size_t(status)] = true;
        }
        m_changed.notify_all();
    }
};

PlayerHelper::PlayerHelper(boost::intrusive_ptr<IPlayerSystem> system) : m_pState(new State()) {
    if (!system) PLAYER_RAISE(InvalidArguments, "the player system is null", "PlayerHelper");
    boost::intrusive_ptr<IPlayerCore> core = system->GetPlayerCore();
    PlayerCoreImpl* engine = dynamic_cast<PlayerCoreImpl*>(core.get());
    if (!engine) PLAYER_RAISE(InvalidArguments, "the player system is not one of this library", "PlayerHelper");
    m_pState->system = std::move(system);
    m_pState->engine = engine;
    m_pState->engine->GetEventSender().Subscribe(m_pState.get());
}

void PlayerHelper::SetPacingOnTime(bool onTime) {
    m_pState->engine->SetPacing(onTime ? PlayerCoreImpl::Pacing::OnTime : PlayerCoreImpl::Pacing::OnTick);
}

void PlayerHelper::SetRate(double rate) { m_pState->engine->SetRate(rate); }

double PlayerHelper::GetRate() const { return m_pState->engine->GetRate(); }

bool PlayerHelper::IsAudioAtRate() const { return m_pState->engine->IsAudioAtRate(); }

PlayerHelper::~PlayerHelper() {
    // Dropping the system first shuts the engine down when this was the last
    // reference, so every publishing thread has ended before the observer is
    // removed and freed; the engine object itself stays until the end.
    m_pState->system.reset();
    m_pState->engine->GetEventSender().Unsubscribe(m_pState.get());
    m_pState->engine.reset();
}

boost::intrusive_ptr<IPlayerSystem> PlayerHelper::GetSystem() const { return m_pState->system; }

boost::intrusive_ptr<IPlayerCore> PlayerHelper::GetPlayerCore() const {
    return boost::intrusive_ptr<IPlayerCore>(m_pState->engine.get());
}

boost::intrusive_ptr<IPlayerControl> PlayerHelper::GetPlayerControl() const {
    return boost::intrusive_ptr<IPlayerControl>(m_pState->engine.get());
}

IPlayerControl::Statuses PlayerHelper::GetStatus() const { return m_pState->engine->GetStatus(); }

int64 PlayerHelper::GetPlayPosition() const { return m_pState->engine->GetPlayPosition(); }

int64 PlayerHelper::GetDuration() const { return m_pState->engine->GetDuration(); }

bool PlayerHelper::WaitForStatus(IPlayerControl::Statuses status, std::chrono::milliseconds timeout) {
    return WaitForStatus({status}, timeout, nullptr);
}

bool PlayerHelper::WaitForStatus(std::initializer_list<IPlayerControl::Statuses> statuses,
                                 std::chrono::milliseconds timeout, IPlayerControl::Statuses* reached) {
    State& state = *m_pState;
    // A status counts when it is the current one or was published and not
    // yet handed out; the caller holds state.m_mutex. The engine never holds
    // this lock, so reading its status here cannot wait on it.
    auto take = [&]() {
        const IPlayerControl::Statuses current = state.engine->GetStatus();
        for (IPlayerControl::Statuses status : statuses) {
            if (!IsKnownStatus(status)) continue;
            if (state.m_published[std::size_t(status)] || current == status) {
                state.m_published[std::size_t(status)] = false;
                if (reached) *reached = status;
                return true;
            }
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(state.m_mutex);
    while (!take()) {
        if (state.m_changed.wait_until(lock, deadline) == std::cv_status::timeout) return take();
    }
    return true;
}

}  // namespace Player
}  // namespace Tavrix
