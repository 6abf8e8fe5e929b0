// SPDX-License-Identifier: MIT
#pragma once
// Symbol visibility of the engine library and of the host layers' libraries,
// and the check that a program is compiled with the C++ library ABI the
// libraries were built with. Every public header includes this one.
//
// The libraries are built with hidden visibility by default; everything a
// host may call or catch carries the export macro of its library:
// TAVRIX_PLAYER_API (the engine), TAVRIX_PLAYER_SYNTHETIC_API,
// TAVRIX_PLAYER_FFMPEG_API and TAVRIX_PLAYER_SDL_API (the host layers). Each
// library's build defines its TAVRIX_PLAYER_..._BUILDING.
#include <cstddef>  // with libstdc++, defines _GLIBCXX_USE_CXX11_ABI

#include "player/BuildConfig.h"

#if defined(_WIN32)
#  define TAVRIX_PLAYER_EXPORT_ __declspec(dllexport)
#  define TAVRIX_PLAYER_IMPORT_ __declspec(dllimport)
#else
// What a library's own build marks exported (used by the macros below).
#  define TAVRIX_PLAYER_EXPORT_ __attribute__((visibility("default")))
// What a program, or another library, sees of those exports (used by the macros below).
#  define TAVRIX_PLAYER_IMPORT_ __attribute__((visibility("default")))
#endif

#if defined(TAVRIX_PLAYER_BUILDING)
#  define TAVRIX_PLAYER_API TAVRIX_PLAYER_EXPORT_
#else
// Marks what the engine library exports.
#  define TAVRIX_PLAYER_API TAVRIX_PLAYER_IMPORT_
#endif
#if defined(TAVRIX_PLAYER_SYNTHETIC_BUILDING)
#  define TAVRIX_PLAYER_SYNTHETIC_API TAVRIX_PLAYER_EXPORT_
#else
// Marks what the synthetic media kit's library exports (<synthetic/...>).
#  define TAVRIX_PLAYER_SYNTHETIC_API TAVRIX_PLAYER_IMPORT_
#endif
#if defined(TAVRIX_PLAYER_FFMPEG_BUILDING)
#  define TAVRIX_PLAYER_FFMPEG_API TAVRIX_PLAYER_EXPORT_
#else
// Marks what the FFmpeg media layer's library exports (<media/FfmpegMedia.h>).
#  define TAVRIX_PLAYER_FFMPEG_API TAVRIX_PLAYER_IMPORT_
#endif
#if defined(TAVRIX_PLAYER_SDL_BUILDING)
#  define TAVRIX_PLAYER_SDL_API TAVRIX_PLAYER_EXPORT_
#else
// Marks what the SDL2 renderers' library exports (<sdl/...>).
#  define TAVRIX_PLAYER_SDL_API TAVRIX_PLAYER_IMPORT_
#endif

// libstdc++ has two ABIs (std::string, std::list, ...), chosen per
// translation unit by _GLIBCXX_USE_CXX11_ABI. The libraries' interfaces pass
// std::string, so a program built with the other ABI would link against
// symbols that do not exist, or worse, run with mismatched layouts: it stops
// here instead. The libraries' own sources pass through this check too, so a
// build whose flags differ from what its configuration recorded stops as well.
#if defined(TAVRIX_PLAYER_GLIBCXX_USE_CXX11_ABI) && defined(_GLIBCXX_USE_CXX11_ABI)
#  if _GLIBCXX_USE_CXX11_ABI != TAVRIX_PLAYER_GLIBCXX_USE_CXX11_ABI
#    if TAVRIX_PLAYER_GLIBCXX_USE_CXX11_ABI
#      error "TavrixPlayer was built with _GLIBCXX_USE_CXX11_ABI=1: compile this program with the same value (not 0)"
#    else
#      error "TavrixPlayer was built with _GLIBCXX_USE_CXX11_ABI=0: compile this program with the same value (not 1)"
#    endif
#  endif
#endif
