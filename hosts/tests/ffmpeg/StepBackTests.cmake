# SPDX-License-Identifier: MIT
# Stepping back through the FFmpeg media layer: the frame cache alone, and
# steps on generated clips (MakeStepClips' and some of MakeClips').

# The frame cache is internal to the layer (hidden in its library): the test
# compiles its own copy of it.
add_executable(ffmpeg_stepback_tests ${CMAKE_CURRENT_LIST_DIR}/FrameCacheTest.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/StepBackTest.cpp
                                     ${PROJECT_SOURCE_DIR}/hosts/ffmpeg/FrameCache.cpp)
player_clip_tests(ffmpeg_stepback_tests)
target_link_libraries(ffmpeg_stepback_tests PRIVATE player_ffmpeg PkgConfig::FFMPEG GTest::gtest_main)
target_compile_options(ffmpeg_stepback_tests PRIVATE ${PLAYER_WARNINGS})
gtest_discover_tests(ffmpeg_stepback_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED clips LABELS ffmpeg)

# Through the engine: steps forward over a group boundary, then back again.
player_file_test(steps_over_groups h264_aac_25.mp4 "--headless --steps 24" 0
  "ok=true|steps.start_frame=25|steps.seek_showed=25|steps.back_shown=48,47,46,45,44,43,42,41,40,39,38,37,36,35,34,33,32,31,30,29,28,27,26,25|steps.returned_to_start=true")

# Holding `,` in the SDL window steps back continuously (the key repeats).
# Mesa's software GL rasterises in the calling thread (LP_NUM_THREADS=0):
# its own render threads are uninstrumented, and ThreadSanitizer reports
# their hand-over as a race.
find_program(XDOTOOL xdotool)
if(TARGET player_sdl AND XVFB_RUN AND XDOTOOL)
  add_test(NAME demo_window_hold_step_back
    COMMAND ${XVFB_RUN} -a -s "-screen 0 640x480x24" ${CMAKE_CURRENT_LIST_DIR}/../sdl/HoldStepBack.sh
            $<TARGET_FILE:player-demo> ${PLAYER_TEST_CLIPS}/ten_seconds.mp4 ${CMAKE_CURRENT_BINARY_DIR}/demo_window_hold)
  set_tests_properties(demo_window_hold_step_back PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE
    ENVIRONMENT "SDL_AUDIODRIVER=dummy;SDL_RENDER_DRIVER=software;LP_NUM_THREADS=0;DBUS_SESSION_BUS_ADDRESS=disabled:"
    FIXTURES_REQUIRED media_clips LABELS ffmpeg)
endif()
