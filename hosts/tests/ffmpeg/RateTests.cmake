# SPDX-License-Identifier: MIT
# The FFmpeg layer's sound at a playback rate, on MakeClips' clips, and one
# file through the engine at 2x with the synthetic kit's audio renderer.
if(TARGET player_synthetic)
  add_executable(ffmpeg_rate_tests ${CMAKE_CURRENT_LIST_DIR}/PlaybackRateTest.cpp)
  player_clip_tests(ffmpeg_rate_tests)
  target_link_libraries(ffmpeg_rate_tests PRIVATE player_ffmpeg player_synthetic tavrixplayer GTest::gtest_main)
  target_compile_options(ffmpeg_rate_tests PRIVATE ${PLAYER_WARNINGS})
  gtest_discover_tests(ffmpeg_rate_tests DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED media_clips LABELS ffmpeg)
endif()
