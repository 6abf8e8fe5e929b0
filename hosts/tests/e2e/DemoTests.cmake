# SPDX-License-Identifier: MIT
# End-to-end runs of player-demo on short clips. Each test judges the JSON
# report: statuses, frame counts and landing frames, never wall-clock bounds.
set(DEMO_CHECK ${CMAKE_CURRENT_LIST_DIR}/CheckDemo.cmake)

function(player_demo_test name args exit checks)
  add_test(NAME demo_${name}
    COMMAND ${CMAKE_COMMAND} -DDEMO=$<TARGET_FILE:player-demo> "-DARGS=${args}" -DEXIT=${exit}
            "-DCHECKS=${checks}" -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}/demo_${name} -P ${DEMO_CHECK})
  set_tests_properties(demo_${name} PROPERTIES TIMEOUT 120)
  if(NOT exit EQUAL 2)
    # Counting skipped frames needs an otherwise idle machine.
    set_tests_properties(demo_${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

set(ALL_FRAMES_50 "frames.expected=50|frames.rendered=50|frames.skipped=0|frames.in_order=true")
set(PLAY_BOTH "VideoStreamSet,AudioStreamSet,Starting,Playing,Stopping,EndOfStream")

player_demo_test(plays_clip "--duration 2" 0
  "ok=true|statuses=${PLAY_BOTH}|clip.frames=50|${ALL_FRAMES_50}|lateness_us.samples>40|av_offset_us.max_abs>-1|audio.ready_calls=1")
player_demo_test(video_only_ntsc_rate "--duration 2 --no-audio --fps 30000/1001" 0
  "ok=true|statuses=VideoStreamSet,Starting,Playing,Stopping,EndOfStream|frames.expected=60|frames.rendered=60|frames.skipped=0|frames.in_order=true|av_offset_us=null")
player_demo_test(audio_only "--duration 1 --no-video" 0
  "ok=true|statuses=AudioStreamSet,Starting,Playing,Stopping,EndOfStream|frames=null|audio.blocks>40")
player_demo_test(seek_forward "--duration 2 --seek 1.5" 0
  "ok=true|statuses=${PLAY_BOTH}|seek.expected_frame=37|seek.landed_frame=37|seek.latency_us>-1|frames.skipped=0|frames.in_order=true")
player_demo_test(seek_back "--duration 2 --no-audio --seek 0.3 --seek-at 1.2" 0
  "ok=true|seek.landed_frame=7|frames.skipped=0|frames.in_order=true")
player_demo_test(steps "--duration 2 --steps 3" 0
  "ok=true|steps.start_frame=25|steps.seek_showed=25|steps.forward_shown=26,27,28|steps.back_shown=27,26,25|steps.returned_to_start=true")
player_demo_test(pause_resume "--duration 2 --pause-at 0.6 --resume-after 0.3" 0
  "ok=true|statuses=VideoStreamSet,AudioStreamSet,Starting,Playing,Stopping,Stopped,Starting,Playing,Stopping,EndOfStream|pause.resumed=true|pause.frames_while_paused=0|${ALL_FRAMES_50}")
player_demo_test(still "--still" 0
  "ok=true|statuses=|still.shown=true|still.digits_read=0|frames=null")
player_demo_test(files "--duration 2 --snapshot 1.01 shot.png --y4m out.y4m --wav out.wav" 0
  "ok=true|snapshot.frame=25|snapshot.digits_read=25|y4m.frames>49|wav.bytes>300000|${ALL_FRAMES_50}")
player_demo_test(sync_disabled "--duration 1 --no-audio --disable-sync" 0
  "ok=true|end_of_stream=true|frames.rendered=25|frames.skipped=0|frames.in_order=true")
player_demo_test(direct_reading "--duration 1 --buffer 0" 0
  "ok=true|frames.rendered=25|frames.skipped=0|frames.in_order=true")

# Playback at a rate: every frame shown in order (or skipped within what
# catching up allows at the rate), the sound at the rate, and the end at the
# clip's duration in media time; without sound the engine's clock paces it.
foreach(row "0.5|" "2|" "4|" "2|--no-audio")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 rate)
  list(LENGTH row n)
  set(extra "")
  if(n GREATER 1)
    list(GET row 1 extra)
  endif()
  string(REPLACE "." "_" name "rate_${rate}${extra}")
  string(REPLACE "--no-audio" "_video_only" name "${name}")
  player_demo_test(${name} "--duration 2 --rate ${rate} ${extra}" 0
    "ok=true|end_of_stream=true|frames.expected=50|frames.in_order=true|rate.value=${rate}|rate.end_position_us=2000000|rate.audio_at_rate=true")
endforeach()

# The tone recorded at 2x keeps its frequency and lasts half as long.
add_executable(demo_rate_wav_tests ${CMAKE_CURRENT_LIST_DIR}/DemoRateWavTest.cpp)
target_link_libraries(demo_rate_wav_tests PRIVATE GTest::gtest_main)
target_compile_options(demo_rate_wav_tests PRIVATE ${PLAYER_WARNINGS})
target_compile_definitions(demo_rate_wav_tests PRIVATE "PLAYER_DEMO_PATH=\"$<TARGET_FILE:player-demo>\"")
add_dependencies(demo_rate_wav_tests player-demo)
add_test(NAME demo_rate_wav_keeps_pitch COMMAND demo_rate_wav_tests WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(demo_rate_wav_keeps_pitch PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE)

set(bad_number 0)
foreach(args "--bogus" "--duration" "--duration 0" "--fps 0/1" "--size 321x240" "--no-audio --no-video"
             "--seek 99" "--still --steps 2" "--snapshot 4" "--y4m /nonexistent-dir/x.y4m" "--allow-network"
             "--rate" "--rate 0.2" "--rate 4.5" "--rate nan" "--rate 1x")
  math(EXPR bad_number "${bad_number} + 1")
  player_demo_test(rejects_bad_argument_${bad_number} "${args}" 2 "")
endforeach()

# Every output the demo writes is checked, the close included: on a full
# device, and on a disk that takes no byte, each run fails with one line
# naming what could not be written.
foreach(kind device limit)
  foreach(what --y4m --wav --snapshot report)
    string(REPLACE "-" "" name "${what}")
    foreach(json "--json" "")
      if(json STREQUAL "" AND NOT what STREQUAL "report")
        continue()
      endif()
      set(test demo_failed_write_${kind}_${name}${json})
      string(REPLACE "--json" "_json" test "${test}")
      add_test(NAME ${test}
        COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/failed-write.sh $<TARGET_FILE:player-demo>
                ${CMAKE_CURRENT_BINARY_DIR}/${test} ${kind} ${what} --duration 1 ${json})
      set_tests_properties(${test} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
    endforeach()
  endforeach()
endforeach()

# player-demo is a host like any other: the engine's public headers only.
add_test(NAME demo_includes_public_headers_only
  COMMAND ${CMAKE_COMMAND} -DDIR=${PROJECT_SOURCE_DIR}/hosts/demo -P ${CMAKE_CURRENT_LIST_DIR}/CheckPublicIncludes.cmake)
