# SPDX-License-Identifier: MIT
# Real-file faults on generated clips (MakeRealFileClips.cmake, the recipe
# real_file: its folder PLAYER_CLIPS_real_file, its fixture real_file_clips):
# cut files, a sparse AVI index, a raw elementary stream, damaged headers.
# Labelled ffmpeg. The recipe needs python3 (see MediaTests.cmake).
if(NOT PLAYER_CLIPS_real_file)
  return()
endif()

add_executable(ffmpeg_real_file_tests ${CMAKE_CURRENT_LIST_DIR}/RealFilesTest.cpp)
player_clip_tests(ffmpeg_real_file_tests)
target_link_libraries(ffmpeg_real_file_tests PRIVATE player_ffmpeg PkgConfig::FFMPEG GTest::gtest_main)
target_compile_options(ffmpeg_real_file_tests PRIVATE ${PLAYER_WARNINGS})
gtest_discover_tests(ffmpeg_real_file_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED real_file_clips LABELS ffmpeg)

# player-demo on them: a cut Matroska file is announced at the length of its
# data (a seek past it is a bad argument), and a sparse AVI index is no
# missing frame.
clip_demo_test(real_file cut_mkv_length cut.mkv "--headless" 0
  "ok=true|end_of_stream=true|clip.duration_us<3100000|clip.duration_us>2900000")
clip_demo_test(real_file cut_mkv_rejects_seek_past_data cut.mkv "--headless --seek 1 --seek-at 3.6" 2 "")
clip_demo_test(real_file sparse_avi sparse.avi "--headless" 0
  "ok=true|frames.expected=20|frames.rendered=20|frames.skipped=0|end_of_stream=true")
