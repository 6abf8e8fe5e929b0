// SPDX-License-Identifier: MIT
#pragma once
// Root exception of the core support library and the call-stack text that
// every raise of the engine attaches.
#include <exception>
#include <string>

#include <boost/exception/exception.hpp>

#include "player/Export.h"

namespace Tavrix {

// The root of every exception the engine, the media interfaces and the host
// layers raise. Copyable; carries Boost error-info values.
class TAVRIX_PLAYER_API Exception : public virtual std::exception, public virtual boost::exception {
public:
    // An exception with no error info attached yet.
    Exception() = default;
    // Copies the attached error info too.
    Exception(const Exception&) = default;
    // Raises nothing.
    ~Exception() noexcept override;
};

// Text of the calling thread's call stack, one frame per line.
TAVRIX_PLAYER_API std::string GetCallStack();

}  // namespace Tavrix
