// SPDX-License-Identifier: MIT
#pragma once
// Symbol visibility of the engine library. The library is built with hidden
// visibility by default; everything a host may call or catch carries
// TAVRIX_PLAYER_API.
#if defined(_WIN32)
#  if defined(TAVRIX_PLAYER_BUILDING)
#    define TAVRIX_PLAYER_API __declspec(dllexport)
#  else
#    define TAVRIX_PLAYER_API __declspec(dllimport)
#  endif
#else
// Marks what the library exports.
#  define TAVRIX_PLAYER_API __attribute__((visibility("default")))
#endif
