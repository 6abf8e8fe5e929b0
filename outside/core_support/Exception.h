#pragma once
// Root exception of the core support library and the call-stack text that
// every raise of the engine attaches.
#include <exception>
#include <string>

#include <boost/exception/exception.hpp>

#include "player/Export.h"

namespace Tavrix {

class TAVRIX_PLAYER_API Exception : public virtual std::exception, public virtual boost::exception {
public:
    Exception() = default;
    Exception(const Exception&) = default;
    ~Exception() noexcept override;
};

// Text of the calling thread's call stack, one frame per line.
TAVRIX_PLAYER_API std::string GetCallStack();

}  // namespace Tavrix
