# SPDX-License-Identifier: MIT
# Generates the clips of the step-back tests with the ffmpeg command: the
# same bytes on every machine (one encoder thread, bit-exact output, groups
# of pictures of a fixed length).
#   -DFFMPEG=path -DOUT=dir
file(MAKE_DIRECTORY "${OUT}")
set(common -hide_banner -loglevel error -y -threads 1)
set(pic "testsrc=size=320x240")

function(make name)
  if(EXISTS "${OUT}/${name}")
    return()
  endif()
  get_filename_component(ext "${name}" EXT)
  execute_process(COMMAND "${FFMPEG}" ${common} ${ARGN} -bitexact "${OUT}/${name}.tmp${ext}"
    RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 120)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ffmpeg failed for ${name}: ${err}")
  endif()
  file(RENAME "${OUT}/${name}.tmp${ext}" "${OUT}/${name}")
endfunction()

# H.264 with three B-frames, a key frame every 12 frames, 25 fps, 2 s.
make(step_h264_g12.mp4 -f lavfi -i ${pic}:rate=25:duration=2
     -c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 3 -g 12 -keyint_min 12 -sc_threshold 0 -an)
# H.264, one key frame every 100 frames, 5 s.
make(step_h264_g100.mp4 -f lavfi -i ${pic}:rate=25:duration=5
     -c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 3 -g 100 -keyint_min 100 -sc_threshold 0 -an)
# HEVC with open groups (frames shown before each key frame are decoded after it).
make(step_hevc_open_g12.mp4 -f lavfi -i ${pic}:rate=25:duration=2
     -c:v libx265 -preset ultrafast -pix_fmt yuv420p
     -x265-params "keyint=12:min-keyint=12:scenecut=0:open-gop=1:bframes=3:pools=1:frame-threads=1:log-level=error" -an)
# VP9 at 30000/1001 fps, a key frame every 15 frames.
make(step_vp9_g15.webm -f lavfi -i ${pic}:rate=30000/1001:duration=2
     -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 0 -g 15 -keyint_min 15 -an)
