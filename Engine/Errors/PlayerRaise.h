// SPDX-License-Identifier: MIT
#pragma once
// How the engine raises its exceptions (Engine/Errors/PlayerException.h).
// Engine-only: this header is not installed, so the unprefixed macro never
// reaches a host's translation units.
#include <boost/throw_exception.hpp>

#include "Engine/Errors/PlayerException.h"
#include "outside/core_support/Exception.h"

namespace Tavrix {
namespace Player {
namespace Detail {
// Attaches description, method name and call stack, in this order.
template <class E>
E MakePlayerException(const char* description, const char* methodName) {
    E e;
    e << TagDescription(description);
    e << PlayerException::TagMethodName(methodName);
    e << TagCallStack(Tavrix::GetCallStack());
    return e;
}
}  // namespace Detail
}  // namespace Player
}  // namespace Tavrix

// Raises E with a description and the method name; BOOST_THROW_EXCEPTION adds
// the function, file and line and makes the exception copyable through
// boost::current_exception. The file is named from the source root (the
// build maps the source folder away, see the top-level CMakeLists.txt), so
// an exception's diagnostic information shows no path of the build machine.
#define PLAYER_RAISE(ExceptionType, description, methodName) \
    BOOST_THROW_EXCEPTION(::Tavrix::Player::Detail::MakePlayerException<ExceptionType>(description, methodName))
