// SPDX-License-Identifier: MIT
#pragma once
// Where the tests find a generated clip: each recipe file makes its clips in
// a folder of its own (ClipMaker.cmake), and the build lists those folders,
// separated by '|', in PLAYER_TEST_CLIP_DIRS.
#include <sys/stat.h>

#include <string>

namespace TestClips {

// The path of the clip `name` in the first folder that holds it; in the
// first folder when none does (so that a missing clip reads "no such file").
inline std::string Clip(const std::string& name) {
    const std::string dirs = PLAYER_TEST_CLIP_DIRS;
    std::string first;
    for (std::size_t from = 0; from <= dirs.size();) {
        std::size_t to = dirs.find('|', from);
        if (to == std::string::npos) to = dirs.size();
        const std::string path = dirs.substr(from, to - from) + "/" + name;
        if (first.empty()) first = path;
        struct stat st {};
        if (stat(path.c_str(), &st) == 0) return path;
        from = to + 1;
    }
    return first;
}

}  // namespace TestClips
