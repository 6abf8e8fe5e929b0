// SPDX-License-Identifier: MIT
#include "outside/core_support/Exception.h"

#include <boost/stacktrace.hpp>

namespace Tavrix {

Exception::~Exception() noexcept = default;

std::string GetCallStack() {
    // Frames are printed with their addresses and, where the dynamic linker
    // knows them, the exported symbol names.
    return boost::stacktrace::to_string(boost::stacktrace::stacktrace());
}

}  // namespace Tavrix
