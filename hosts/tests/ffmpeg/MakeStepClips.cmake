# SPDX-License-Identifier: MIT
# The clips of the step-back tests, made with the ffmpeg command (see
# ClipMaker.cmake; MakeStepClips.md5 holds their bytes' md5), with groups
# of pictures of a fixed length.
#   -DFFMPEG=path -DOUT=dir
include(${CMAKE_CURRENT_LIST_DIR}/ClipMaker.cmake)
set(pic "testsrc=size=320x240")

# H.264 with three B-frames, a key frame every 12 frames, 25 fps, 2 s.
clip(step_h264_g12.mp4 -f lavfi -i ${pic}:rate=25:duration=2
     -c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 3 -g 12 -keyint_min 12 -sc_threshold 0 -an)
# H.264, one key frame every 100 frames, 5 s.
clip(step_h264_g100.mp4 -f lavfi -i ${pic}:rate=25:duration=5
     -c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 3 -g 100 -keyint_min 100 -sc_threshold 0 -an)
# HEVC with open groups (frames shown before each key frame are decoded after it).
clip(step_hevc_open_g12.mp4 -f lavfi -i ${pic}:rate=25:duration=2
     -c:v libx265 -preset ultrafast -pix_fmt yuv420p
     -x265-params "keyint=12:min-keyint=12:scenecut=0:open-gop=1:bframes=3:pools=1:frame-threads=1:log-level=error" -an)
# VP9 at 30000/1001 fps, a key frame every 15 frames.
clip(step_vp9_g15.webm -f lavfi -i ${pic}:rate=30000/1001:duration=2
     -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 0 -g 15 -keyint_min 15 -an)
clips_done()
