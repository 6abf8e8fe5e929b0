# SPDX-License-Identifier: MIT
# Memory bounds on huge pictures (MakeLargeClips.cmake, the recipe large: its
# folder PLAYER_CLIPS_large, its fixture large_clips), through player-demo,
# whose report gives the process's peak resident memory (memory.peak_rss_mb,
# from getrusage). Labelled ffmpeg; each runs alone (RUN_SERIAL), since each
# takes up to a GB. Under a sanitizer, whose shadow memory and quarantine
# change what a process holds, the peak-memory checks are left out and only
# the outcome is checked. Frames are shown unpaced (--disable-sync): a slow
# or loaded machine, or a sanitizer's one decoder thread, decodes these
# pictures slower than their rate, and skipped frames are no concern here.
set(LARGE_CLIPS ${PLAYER_CLIPS_large})
function(large_clip_demo_test name clip args exit checks peak_mb)
  if(peak_mb AND NOT PLAYER_SANITIZER)
    set(checks "${checks}|memory.peak_rss_mb<${peak_mb}")
  endif()
  clip_demo_test(large ${name} ${clip} "${args}" ${exit} "${checks}")
endfunction()

# Refused by default: pictures above the limit; one picture above the budget.
add_test(NAME demo_file_rejects_picture_above_limit
  COMMAND ${CMAKE_COMMAND} -DDEMO=$<TARGET_FILE:player-demo> -DFILE=${LARGE_CLIPS}/large_8192x8192.mp4
          "-DCAUSE=the video stream's pictures (8192x8192, 67108864 pixels) are larger than allowed (35389440 pixels)"
          -P ${CMAKE_CURRENT_LIST_DIR}/CheckBadFile.cmake)
add_test(NAME demo_file_rejects_picture_above_decoder_budget
  COMMAND ${CMAKE_COMMAND} -DDEMO=$<TARGET_FILE:player-demo> -DFILE=${LARGE_CLIPS}/large_8192x8192.mp4
          "-DARGS=--max-picture;0;--decoder-memory;64"
          "-DCAUSE=one picture of the video stream (8192x8192, 96 MB) is larger than the decoder's memory budget (64 MB)"
          -P ${CMAKE_CURRENT_LIST_DIR}/CheckBadFile.cmake)
set_tests_properties(demo_file_rejects_picture_above_limit demo_file_rejects_picture_above_decoder_budget
  PROPERTIES TIMEOUT 60 FIXTURES_REQUIRED large_clips LABELS ffmpeg)

# With the limit raised, 8192x8192 plays within the decoder's budget (256 MB)
# plus the engine's buffer, which holds at most the clip's 5 pictures of
# 96 MB, plus the process itself: 800 MB (520 MB measured; the buffer's
# pictures are the decoder's). Frame threads without the budget take a
# picture or two each: 820 MB on 2 cores, over a GB on 8.
large_clip_demo_test(plays_8192x8192_with_limit_raised large_8192x8192.mp4 "--headless --disable-sync --max-picture 0" 0
  "ok=true|frames.expected=5|frames.rendered=5|end_of_stream=true" 800)
# The largest pictures played by default, and 4K UHD, stay below 1 GB.
large_clip_demo_test(plays_4k large_3840x2160.mp4 "--headless --disable-sync" 0
  "ok=true|frames.expected=25|frames.rendered=25|end_of_stream=true" 1024)
large_clip_demo_test(plays_8192x4320_h264 large_8192x4320.mp4 "--headless --disable-sync" 0
  "ok=true|frames.expected=25|frames.rendered=25|end_of_stream=true" 1024)
large_clip_demo_test(plays_8192x4320_vp9 large_8192x4320.webm "--headless --disable-sync" 0
  "ok=true|frames.expected=3|frames.rendered=3|end_of_stream=true" 1024)
