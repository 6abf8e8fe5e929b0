// SPDX-License-Identifier: MIT
#pragma once
// The engine's exceptions. They carry no data of their own: the details
// travel as Boost error-info values attached where they are raised
// (description, host-visible method name, call stack, and Boost's location).
// The engine raises them with PLAYER_RAISE (Engine/Errors/PlayerRaise.h, not
// installed: hosts catch these exceptions, they do not raise them).
#include <string>

#include <boost/exception/error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include "outside/core_support/Exception.h"
#include "player/Export.h"

namespace Tavrix {

struct TagDescriptionTag;
struct TagCallStackTag;
// What went wrong: a fixed text of the raise site.
typedef boost::error_info<TagDescriptionTag, std::string> TagDescription;
// The call stack of the raising thread.
typedef boost::error_info<TagCallStackTag, std::string> TagCallStack;

namespace Proc {
// A failure of the media-processing layer.
class TAVRIX_PLAYER_API ProcException : public virtual Tavrix::Exception {
public:
    ~ProcException() noexcept override;
};
}  // namespace Proc

namespace Player {

// What the engine's synchronous operations raise to a direct caller: a
// description, the host-visible method name and the call stack are attached.
// The asynchronous interface never raises it; failures there reach
// IPlayerEventObserver::OnError.
class TAVRIX_PLAYER_API PlayerException : public virtual Tavrix::Proc::ProcException {
public:
    struct TagMethodNameTag;
    // The public operation that failed, as the host knows it.
    typedef boost::error_info<TagMethodNameTag, std::string> TagMethodName;
    ~PlayerException() noexcept override;
};

// An argument the operation cannot take (a null system, for instance).
class TAVRIX_PLAYER_API InvalidArguments : public PlayerException {
public:
    ~InvalidArguments() noexcept override;
};

}  // namespace Player
}  // namespace Tavrix
