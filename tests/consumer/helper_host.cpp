// SPDX-License-Identifier: MIT
// A host of <player/Player.h> alone, over PlayerHelper: it links the engine
// library and nothing of Boost's (the .pc file keeps Boost's libraries
// private). It also shows what an engine exception names as the file of its
// raise. Exits 0 and prints two lines on success.
#include <player/Player.h>

#include <chrono>
#include <cstdio>

#include <boost/exception/get_error_info.hpp>

int main() {
    using namespace Tavrix::Player;
    {
        PlayerHelper helper(CreateRTPlayerSystem());
        if (!helper.WaitForStatus(IPlayerControl::Stopped, std::chrono::milliseconds(10000))) {
            std::fprintf(stderr, "helper_host: a new engine is not Stopped\n");
            return 1;
        }
        std::printf("helper_host: status Stopped, duration %lld\n", static_cast<long long>(helper.GetDuration()));
    }
    try {
        PlayerHelper none(nullptr);
    } catch (const InvalidArguments& e) {
        const char* const* file = boost::get_error_info<boost::throw_file>(e);
        std::printf("helper_host: raised from %s\n", file ? *file : "(no file)");
        return 0;
    }
    std::fprintf(stderr, "helper_host: PlayerHelper(nullptr) raised nothing\n");
    return 1;
}
