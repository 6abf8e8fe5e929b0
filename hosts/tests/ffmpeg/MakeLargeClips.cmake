# SPDX-License-Identifier: MIT
# The clips of the memory tests (LargeClipTests.cmake; see ClipMaker.cmake,
# MakeLargeClips.md5 holds their bytes' md5): pictures of one colour at the
# largest sizes, few frames each, so that they stay small and quick to make.
#   -DFFMPEG=path -DOUT=dir
include(${CMAKE_CURRENT_LIST_DIR}/ClipMaker.cmake)

# 8192x8192 H.264, 5 frames in 1 s (198 kB): above the default picture limit.
clip(large_8192x8192.mp4 -f lavfi -i color=c=0x3060a0:size=8192x8192:rate=5:duration=1 -c:v libx264
     -preset ultrafast -pix_fmt yuv420p -an)
# The largest pictures played by default (8192x4320), H.264, 25 frames, and
# VP9, 3 frames.
clip(large_8192x4320.mp4 -f lavfi -i color=c=0x3060a0:size=8192x4320:rate=25:duration=1 -c:v libx264
     -preset ultrafast -pix_fmt yuv420p -an)
clip(large_8192x4320.webm -f lavfi -i color=c=0x3060a0:size=8192x4320:rate=25:duration=0.12 -c:v libvpx-vp9
     -deadline realtime -cpu-used 8 -b:v 0 -crf 40 -pix_fmt yuv420p -an)
# 4K UHD H.264, 25 frames.
clip(large_3840x2160.mp4 -f lavfi -i color=c=0x3060a0:size=3840x2160:rate=25:duration=1 -c:v libx264
     -preset ultrafast -pix_fmt yuv420p -an)
clips_done()
