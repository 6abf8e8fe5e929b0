# SPDX-License-Identifier: MIT
# Tests on generated clips, all labelled ffmpeg (ctest -L ffmpeg runs the
# group). Each clip recipe file makes its clips in a folder of its own, as a
# ctest fixture that the tests reading them require (see ClipMaker.cmake).

# player_clip_recipe(name recipe-file): the folder PLAYER_CLIPS_<name>, the
# test make_<name>_clips that makes it (checked against the recipe's
# manifest, the recipe's name with .md5), and a step of the clip_manifests
# target, which writes that manifest afresh. The test sets up two fixtures:
# <name>_clips, and clips, which stands for the clips of every recipe. (A
# test that needs more than one recipe's clips requires clips:
# gtest_discover_tests cannot hand a list of fixtures on to the tests.)
# Recipes that cut or damage clips run python3 (given to every recipe as
# -DPYTHON; a recipe that needs it is registered only where it is found).
set(PLAYER_CLIP_ROOT ${CMAKE_CURRENT_BINARY_DIR}/clips)
find_program(PYTHON3_COMMAND python3)
set(clip_python "")
if(PYTHON3_COMMAND)
  set(clip_python -DPYTHON=${PYTHON3_COMMAND})
endif()
set(PLAYER_TEST_CLIP_DIRS "")
if(NOT TARGET clip_manifests)
  add_custom_target(clip_manifests COMMENT "Writing the clip manifests afresh")
endif()
function(player_clip_recipe name recipe)
  set(dir ${PLAYER_CLIP_ROOT}/${name})
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${recipe})
  add_test(NAME make_${name}_clips
    COMMAND ${CMAKE_COMMAND} -DFFMPEG=${FFMPEG_COMMAND} ${clip_python} -DOUT=${dir} -P ${script})
  set_tests_properties(make_${name}_clips PROPERTIES FIXTURES_SETUP "${name}_clips;clips" TIMEOUT 300 LABELS ffmpeg)
  set(fresh ${CMAKE_CURRENT_BINARY_DIR}/clips-manifest/${name})
  add_custom_command(TARGET clip_manifests POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${fresh}
    COMMAND ${CMAKE_COMMAND} -DFFMPEG=${FFMPEG_COMMAND} ${clip_python} -DOUT=${fresh} -DWRITE_MANIFEST=ON -P ${script}
    VERBATIM)
  set(PLAYER_CLIPS_${name} ${dir} PARENT_SCOPE)
  set(PLAYER_TEST_CLIP_DIRS ${PLAYER_TEST_CLIP_DIRS} ${dir} PARENT_SCOPE)
endfunction()

# Every recipe file, one line each.
player_clip_recipe(media MakeClips.cmake)
player_clip_recipe(step MakeStepClips.cmake)
player_clip_recipe(large MakeLargeClips.cmake)
if(PYTHON3_COMMAND)
  player_clip_recipe(real_file MakeRealFileClips.cmake)
endif()

# The folder of the clips player-demo plays below.
set(PLAYER_TEST_CLIPS ${PLAYER_CLIPS_media})
# A test program's Clip() (TestClips.h) looks for a clip in every recipe's
# folder, in the order registered.
string(REPLACE ";" "|" PLAYER_TEST_CLIP_DIRS_TEXT "${PLAYER_TEST_CLIP_DIRS}")
function(player_clip_tests target)
  target_compile_definitions(${target} PRIVATE PLAYER_TEST_CLIP_DIRS="${PLAYER_TEST_CLIP_DIRS_TEXT}")
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
endfunction()

add_executable(ffmpeg_media_tests ${CMAKE_CURRENT_LIST_DIR}/FfmpegMediaTest.cpp)
player_clip_tests(ffmpeg_media_tests)
target_link_libraries(ffmpeg_media_tests PRIVATE player_ffmpeg GTest::gtest_main)
target_compile_options(ffmpeg_media_tests PRIVATE ${PLAYER_WARNINGS})
gtest_discover_tests(ffmpeg_media_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED media_clips LABELS ffmpeg)
# The decoder's thread count forced (the test above skips without it): one
# thread, and sixteen (not under ThreadSanitizer, which cannot see into
# libavcodec's threads).
set(forced_threads 1)
if(NOT PLAYER_SANITIZER STREQUAL "thread")
  list(APPEND forced_threads 16)
endif()
foreach(threads IN LISTS forced_threads)
  add_test(NAME ffmpeg_decoder_threads_${threads}
    COMMAND ffmpeg_media_tests --gtest_filter=FfmpegMedia.DecoderThreadsFollowTheEnvironment)
  set_tests_properties(ffmpeg_decoder_threads_${threads} PROPERTIES TIMEOUT 60 FIXTURES_REQUIRED media_clips
    ENVIRONMENT PLAYER_DECODER_THREADS=${threads} LABELS ffmpeg)
endforeach()

# Network sources, served by the test itself on 127.0.0.1.
add_executable(ffmpeg_network_tests ${CMAKE_CURRENT_LIST_DIR}/NetworkSourceTest.cpp)
target_compile_definitions(ffmpeg_network_tests PRIVATE PLAYER_TEST_CLIPS="${PLAYER_TEST_CLIPS}")
target_link_libraries(ffmpeg_network_tests PRIVATE player_ffmpeg player_synthetic GTest::gtest_main)
target_compile_options(ffmpeg_network_tests PRIVATE ${PLAYER_WARNINGS})
gtest_discover_tests(ffmpeg_network_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED media_clips LABELS ffmpeg)

# player-demo --input on the clips, judged from its JSON report like the
# built-in clip's tests (counts and frames, no wall-clock bounds).
# clip_demo_test(recipe name clip args exit checks ...): a clip of the recipe
# registered as player_clip_recipe(recipe ...), whose fixture it requires.
# Further arguments are definitions for CheckDemo.cmake (-DSAYS=..., -DABSENT=...).
function(clip_demo_test recipe name clip args exit checks)
  add_test(NAME demo_file_${name}
    COMMAND ${CMAKE_COMMAND} -DDEMO=$<TARGET_FILE:player-demo>
            "-DARGS=--input ${PLAYER_CLIPS_${recipe}}/${clip} ${args}" -DEXIT=${exit} "-DCHECKS=${checks}"
            -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}/demo_file_${name} ${ARGN} -P ${DEMO_CHECK})
  set_tests_properties(demo_file_${name} PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED ${recipe}_clips LABELS ffmpeg)
  if(NOT exit EQUAL 2)
    set_tests_properties(demo_file_${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()
# The same for the clips of MakeClips.cmake.
function(player_file_test name clip args exit checks)
  clip_demo_test(media ${name} ${clip} "${args}" ${exit} "${checks}" ${ARGN})
endfunction()

set(FILE_IN_ORDER "frames.skipped=0|frames.in_order=true|end_of_stream=true")
player_file_test(h264_aac h264_aac_25.mp4 "--headless" 0
  "ok=true|statuses=${PLAY_BOTH}|frames.expected=50|frames.rendered=50|${FILE_IN_ORDER}|lateness_us.clock=audio|lateness_us.samples>40|av_offset_us.max_abs>-1|audio.ready_calls=1")
player_file_test(vp9_opus_ntsc vp9_opus_ntsc.webm "--headless" 0
  "ok=true|statuses=${PLAY_BOTH}|clip.fps=30000/1001|frames.expected=60|frames.rendered=60|${FILE_IN_ORDER}|lateness_us.clock=audio")
player_file_test(audio_longer long_audio.mp4 "--headless" 0
  "ok=true|statuses=${PLAY_BOTH}|frames.expected=25|frames.rendered=25|${FILE_IN_ORDER}|audio.samples_played>94000|clip.duration_us>1990000|lateness_us.p99<100000|lateness_us.samples<26")
player_file_test(ten_seconds ten_seconds.mp4 "--headless" 0
  "ok=true|statuses=${PLAY_BOTH}|frames.expected=250|frames.rendered=250|${FILE_IN_ORDER}")
player_file_test(seek h264_aac_25.mp4 "--headless --seek 1.23 --seek-at 0.3" 0
  "ok=true|seek.expected_frame=30|seek.landed_frame=30|${FILE_IN_ORDER}")
player_file_test(seek_back_vp9 vp9_opus_ntsc.webm "--headless --no-audio --seek 0.5 --seek-at 1.2" 0
  "ok=true|seek.expected_frame=14|seek.landed_frame=14|${FILE_IN_ORDER}")
player_file_test(steps_h264 h264_aac_25.mp4 "--headless --steps 10" 0
  "ok=true|steps.start_frame=25|steps.seek_showed=25|steps.forward_shown=26,27,28,29,30,31,32,33,34,35|steps.back_shown=34,33,32,31,30,29,28,27,26,25|steps.returned_to_start=true")
player_file_test(steps_vp9 vp9_opus_ntsc.webm "--headless --steps 10" 0
  "ok=true|steps.start_frame=30|steps.seek_showed=30|steps.forward_shown=31,32,33,34,35,36,37,38,39,40|steps.back_shown=39,38,37,36,35,34,33,32,31,30|steps.returned_to_start=true")
player_file_test(variable_rate vfr.mkv "--headless --steps 3" 0
  "ok=true|frames.expected=30|frames.rendered=30|${FILE_IN_ORDER}|steps.returned_to_start=true")
# A file at 2x: every frame in order and the end at the duration in media
# time, whether the file's sound follows the rate or is muted.
player_file_test(rate_2 h264_aac_25.mp4 "--headless --rate 2" 0
  "ok=true|frames.expected=50|frames.in_order=true|end_of_stream=true|rate.value=2|rate.end_position_us=2000000|lateness_us.samples>40")
player_file_test(pause h264_aac_25.mp4 "--headless --pause-at 0.6 --resume-after 0.3" 0
  "ok=true|pause.resumed=true|pause.frames_while_paused=0|frames.rendered=50|${FILE_IN_ORDER}")
# Transport streams: a seek to the start and one into the first group of
# pictures land on the frame asked for; times across the clock's wrap, all
# negative, or starting 16 hours in play every frame from 0; two files joined
# with a 40 s jump play on as one.
player_file_test(ts_seek_to_start plain.ts "--headless --seek 0 --seek-at 2.5" 0
  "ok=true|seek.expected_frame=0|seek.landed_frame=0|${FILE_IN_ORDER}")
player_file_test(ts_seek_first_gop plain.ts "--headless --seek 1 --seek-at 2.5" 0
  "ok=true|seek.expected_frame=24|seek.landed_frame=24|${FILE_IN_ORDER}")
foreach(clip wrap negative late_start)
  player_file_test(ts_${clip} ${clip}.ts "--headless" 0
    "ok=true|statuses=${PLAY_BOTH}|frames.expected=100|frames.rendered=100|${FILE_IN_ORDER}|clip.duration_us<4100000")
endforeach()
player_file_test(ts_joined joined.ts "--headless" 0
  "ok=true|frames.expected=150|frames.rendered=150|${FILE_IN_ORDER}|audio.samples_played<300000")
# Sound that starts late, and sound with a hole: every frame on time, sound
# and picture together.
player_file_test(late_audio late_audio.mkv "--headless" 0
  "ok=true|statuses=${PLAY_BOTH}|frames.expected=75|frames.rendered=75|${FILE_IN_ORDER}")
player_file_test(audio_hole audio_hole.mkv "--headless --seek 3.5 --seek-at 1" 0
  "ok=true|frames.skipped=0|frames.in_order=true|seek.expected_frame=87|seek.landed_frame=87")
# Fine files once refused: cover art on a sound file, an empty audio track,
# a program stream whose B-frames' packets carry no time.
player_file_test(cover_art cover.mp3 "--headless" 0 "ok=true|clip.video=false|clip.audio=true|end_of_stream=true")
player_file_test(empty_audio_track empty_audio.mkv "--headless" 0
  "ok=true|clip.audio=false|frames.rendered=50|${FILE_IN_ORDER}")
player_file_test(program_stream program.mpg "--headless" 0
  "ok=true|frames.expected=50|frames.rendered=50|${FILE_IN_ORDER}")
# 1000 frames a second: none skipped.
player_file_test(fps1000 fps1000.mkv "--headless" 0 "ok=true|frames.expected=30|frames.rendered=30|frames.skipped=0")
# A seek due later than the last position report of a 30 ms clip is issued
# at the end (or at a report that came after all), and plays on from there.
player_file_test(seek_at_in_short_clip fps1000.mkv "--headless --seek 0.01 --seek-at 0.029" 0
  "ok=true|seek.expected_frame=10|seek.landed_frame=10|frames.expected=50|frames.rendered=50|${FILE_IN_ORDER}")
# --wav on a file whose audio track holds nothing: the video plays, and the
# WAV is not written.
player_file_test(wav_without_audio empty_audio.mkv "--headless --wav out.wav" 0
  "ok=true|clip.audio=false|wav=null|frames.rendered=50|${FILE_IN_ORDER}"
  "-DSAYS=has no audio: playing the video; the WAV file out.wav is not written" -DABSENT=out.wav)
# The first 30 % of a clip whose index lists 10 s ends with its data (and
# says that the file holds fewer frames than its index lists).
player_file_test(partial_download partial.mp4 "--headless" 1
  "ok=false|end_of_stream=true|frames.skipped=0|clip.duration_us<4000000|audio.samples_played<200000")
# The index lists frames the truncated file no longer holds: a failure during playback.
player_file_test(truncated_during_playback truncated_faststart.mp4 "--headless" 1 "ok=false")
# Options of the built-in clip, and times beyond the file's end, are bad arguments.
player_file_test(rejects_clip_option h264_aac_25.mp4 "--headless --fps 25" 2 "")
player_file_test(rejects_late_seek h264_aac_25.mp4 "--headless --seek 9" 2 "")
player_file_test(rejects_shot_without_pause h264_aac_25.mp4 "--window-shot x.bmp" 2 "")
player_demo_test(rejects_headless_without_input "--headless" 2 "")

# A URL without --allow-network is a file that cannot be played (and nothing
# connects: see the layer's network tests).
add_test(NAME demo_file_rejects_url_without_allow_network
  COMMAND ${CMAKE_COMMAND} -DDEMO=$<TARGET_FILE:player-demo> -DFILE=http://127.0.0.1:9/clip.mp4
          "-DCAUSE=a network source (http), and network sources are not allowed"
          -P ${CMAKE_CURRENT_LIST_DIR}/CheckBadFile.cmake)
set_tests_properties(demo_file_rejects_url_without_allow_network PROPERTIES TIMEOUT 60 LABELS ffmpeg)
foreach(bad "no_such_clip.mp4;no such file" "text.txt;not a media file" "text.mp4;not a media file"
            "truncated.mp4;cannot read the mov")
  list(GET bad 0 clip)
  list(GET bad 1 cause)
  string(REGEX REPLACE "[^a-z0-9]" "_" tname "${clip}")
  add_test(NAME demo_file_rejects_${tname}
    COMMAND ${CMAKE_COMMAND} -DDEMO=$<TARGET_FILE:player-demo> -DFILE=${PLAYER_TEST_CLIPS}/${clip}
            "-DCAUSE=${cause}" -P ${CMAKE_CURRENT_LIST_DIR}/CheckBadFile.cmake)
  set_tests_properties(demo_file_rejects_${tname} PROPERTIES TIMEOUT 60 FIXTURES_REQUIRED media_clips LABELS ffmpeg)
endforeach()

# The SDL window under Xvfb with SDL's dummy sound driver: paused at 1 s, the
# window is read back; the report compares it with the frame shown, and a
# second test checks the saved picture itself. There is no session bus here:
# saying so keeps libdbus (which SDL's input-method support uses) from trying
# to start one on the test display. SDL draws with its own software renderer
# there: the display has no GPU, and the GL driver's software rasteriser runs
# threads of its own that the thread checker cannot see into (and the GL
# driver, where SDL still reaches it, draws on one thread).
find_program(XVFB_RUN xvfb-run)
if(TARGET player_sdl AND XVFB_RUN)
  set(window_dir ${CMAKE_CURRENT_BINARY_DIR}/demo_window)
  add_test(NAME demo_window_paused_picture
    COMMAND ${CMAKE_COMMAND} -DDEMO=${XVFB_RUN}
            "-DARGS=-a -s \"-screen 0 640x480x24\" $<TARGET_FILE:player-demo> --input ${PLAYER_TEST_CLIPS}/h264_aac_25.mp4 --pause-at 1 --resume-after 0.3 --window-shot window.bmp"
            -DEXIT=0
            "-DCHECKS=ok=true|statuses=VideoStreamSet,AudioStreamSet,Starting,Playing,Stopping,Stopped,Starting,Playing,Stopping,EndOfStream|lateness_us.clock=audio|pause.frames_while_paused=0|window_shot.width=320|window_shot.height=240|window_shot.non_black>0.5|window_shot.shows_frame=true|window_shot.frame>20|frames.rendered=50|${FILE_IN_ORDER}|audio.ready_calls=2"
            -DWORKDIR=${window_dir} -P ${DEMO_CHECK})
  set_tests_properties(demo_window_paused_picture PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE
    ENVIRONMENT "SDL_AUDIODRIVER=dummy;SDL_RENDER_DRIVER=software;LP_NUM_THREADS=0;DBUS_SESSION_BUS_ADDRESS=disabled:"
    FIXTURES_REQUIRED media_clips FIXTURES_SETUP window_picture LABELS ffmpeg)
  add_test(NAME demo_window_picture_file
    COMMAND ${CMAKE_COMMAND} -DFILE=${window_dir}/window.bmp -DWIDTH=320 -DHEIGHT=240
            -P ${CMAKE_CURRENT_LIST_DIR}/CheckBmp.cmake)
  set_tests_properties(demo_window_picture_file PROPERTIES TIMEOUT 30 FIXTURES_REQUIRED window_picture LABELS ffmpeg)
endif()

# The keys in the window, pressed with xdotool.
find_program(XDOTOOL xdotool)
if(TARGET player_sdl AND XVFB_RUN AND XDOTOOL)
  add_test(NAME demo_window_keys
    COMMAND ${XVFB_RUN} -a -s "-screen 0 640x480x24" ${CMAKE_CURRENT_LIST_DIR}/../sdl/WindowKeys.sh
            $<TARGET_FILE:player-demo> ${PLAYER_TEST_CLIPS}/ten_seconds.mp4 ${CMAKE_CURRENT_BINARY_DIR}/demo_window_keys)
  set_tests_properties(demo_window_keys PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE
    ENVIRONMENT "SDL_AUDIODRIVER=dummy;SDL_RENDER_DRIVER=software;LP_NUM_THREADS=0;DBUS_SESSION_BUS_ADDRESS=disabled:" FIXTURES_REQUIRED media_clips LABELS ffmpeg)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/StepBackTests.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/RealFileTests.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/LargeClipTests.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/RateTests.cmake)

# The layer's private units alone: the stream decoder on a fake codec, the
# shared demuxer on a clip, the picture pools.
add_executable(ffmpeg_layer_tests ${CMAKE_CURRENT_LIST_DIR}/StreamDecoderTest.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/SourceDemuxerTest.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/FramePoolTest.cpp)
player_clip_tests(ffmpeg_layer_tests)
# The library exports none of these units: the test links the layer's own
# objects (its own copy of the layer) instead of the library.
target_link_libraries(ffmpeg_layer_tests PRIVATE player_ffmpeg_units GTest::gtest_main)
target_compile_options(ffmpeg_layer_tests PRIVATE ${PLAYER_WARNINGS})
gtest_discover_tests(ffmpeg_layer_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 60 FIXTURES_REQUIRED media_clips LABELS ffmpeg)
