// SPDX-License-Identifier: MIT
#include "Engine/Errors/PlayerException.h"

namespace Tavrix {
namespace Proc {
// Defined out of line as the key function: under the Itanium ABI, vtable and type information are
// emitted here.
ProcException::~ProcException() noexcept = default;
}
namespace Player {
PlayerException::~PlayerException() noexcept = default;
InvalidArguments::~InvalidArguments() noexcept = default;
}  // namespace Player
}  // namespace Tavrix
