# SPDX-License-Identifier: MIT
# The clips of the FFmpeg layer's and player-demo's tests, made with the
# ffmpeg command (see ClipMaker.cmake for how, and MakeClips.md5 for the
# bytes each must have).
#   -DFFMPEG=path -DOUT=dir
# Each clip is a lavfi test picture and a sine tone; the names say what they are.
include(${CMAKE_CURRENT_LIST_DIR}/ClipMaker.cmake)
set(pic "testsrc=size=320x240")
set(tone "sine=frequency=440:sample_rate=48000")

# H.264 (with B-frames, a key frame every 12) and AAC, 25 fps, 2 s.
clip(h264_aac_25.mp4 -f lavfi -i ${pic}:rate=25:duration=2 -f lavfi -i ${tone}:duration=2
     -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 12 -c:a aac -ac 2)
# Audio twice as long as the video.
clip(long_audio.mp4 -f lavfi -i ${pic}:rate=25:duration=1 -f lavfi -i ${tone}:duration=2
     -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 12 -c:a aac -ac 2)
# Ten seconds, small.
clip(ten_seconds.mp4 -f lavfi -i testsrc=size=160x120:rate=25:duration=10 -f lavfi -i ${tone}:duration=10
     -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a aac -ac 2)
# The index up front, so that a truncated copy still opens.
clip(faststart.mp4 -f lavfi -i ${pic}:rate=25:duration=2 -f lavfi -i ${tone}:duration=2
     -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 12 -c:a aac -ac 2 -movflags +faststart)
# VP9 and Opus at 30000/1001 fps, 2 s.
clip(vp9_opus_ntsc.webm -f lavfi -i ${pic}:rate=30000/1001:duration=2 -f lavfi -i ${tone}:duration=2
     -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 15 -c:a libopus -ac 2)
# Variable frame rate: 25 fps for one second, then 10 fps for one second.
clip(vfr.mkv -f lavfi -i ${pic}:rate=25:duration=2
     -vf "select='lt(n,25)+not(mod(n-25,2.5))',setpts='if(lt(N,25),N/25,1+(N-25)/10)/TB'"
     -fps_mode passthrough -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 12 -an)
# Damaged packets (random bytes of every packet changed). What a decoder
# makes of them is its own affair: the tests ask only that the clip plays
# to its end with times going forward.
clip(corrupt.mkv -f lavfi -i ${pic}:rate=25:duration=2 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 12
     -bsf:v "noise=amount=40" -an)
# Times that break, in the container itself (the pictures are intact): 75
# frames of H.264 without B-frames at 25 fps, stream-copied with packet 5 at
# the time of packet 4, packet 10 at 320 ms (before packet 9's 360 ms), and
# from packet 50 on every time 1.2 s earlier (a jump back). The decoding
# times only count up (the muxer insists); Matroska keeps the others.
clip(times_src.mkv -f lavfi -i testsrc=size=160x120:rate=25:duration=3
     -c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 0 -g 12 -an)
clip(broken_times.mkv -i "${OUT}/times_src.mkv" -c copy
     -bsf:v "setts=pts='PTS-if(eq(N,5),40,0)-if(eq(N,10),80,0)-if(gte(N,50),1200,0)':dts=N")

# The first frame of a clip with its dimensions, for a cover picture.
clip(cover.png -f lavfi -i color=c=red:size=64x64 -frames:v 1 -c:v png)
# The sound starts half a second after the picture.
clip(late_audio.mkv -f lavfi -i ${pic}:rate=25:duration=3 -itsoffset 0.5 -f lavfi -i ${tone}:duration=2.5
     -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a flac)
# A click at each whole second of the source; from the block at 2.5 s on the
# sound's times are a second later, so the file's clicks are at 0, 1, 2, 4, 5
# and 6 s, with a hole of a second before 3.5 s.
clip(audio_hole.mkv -f lavfi -i ${pic}:rate=25:duration=7
     -f lavfi -i "aevalsrc='if(lt(mod(t,1),0.004),0.8,0)':s=48000:d=6"
     -af "asetpts='PTS+if(gte(T,2.5),1/TB,0)'" -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a flac)
# A video whose audio track holds no packet.
clip(empty_audio.mkv -f lavfi -i ${pic}:rate=25:duration=2 -f lavfi -i anullsrc=r=48000:cl=stereo:d=1
     -map 0:v -map 1:a -frames:a 0 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 12 -c:a flac)
# 1000 frames a second, 30 of them.
clip(fps1000.mkv -f lavfi -i testsrc=size=64x48:rate=1000:duration=0.03 -c:v libx264 -preset veryfast
     -pix_fmt yuv420p -an)
# A sound file with a cover picture.
clip(cover.mp3 -f lavfi -i ${tone}:duration=2 -i "${OUT}/cover.png" -map 0:a -map 1:v -c:a libmp3lame -c:v png
     -disposition:v attached_pic -id3v2_version 3)
# MPEG-2 in a program stream: packets of B-frames carry no time.
clip(program.mpg -f lavfi -i ${pic}:rate=25:duration=2 -f lavfi -i ${tone}:duration=2 -c:v mpeg2video -bf 2 -g 12
     -c:a mp2 -f mpeg)
# Transport streams with B-frames and one group of pictures every 2 s: plain,
# with times that cross the 33-bit clock's wrap 2.3 s in, with times all
# before the wrap (the demuxer hands out negative times), starting 16 hours
# in, and a second part whose times are 40 s later.
set(ts_video -c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 2 -g 50 -keyint_min 50 -sc_threshold 0)
clip(plain.ts -f lavfi -i ${pic}:rate=25:duration=4 -f lavfi -i ${tone}:duration=4 ${ts_video} -c:a mp2 -f mpegts)
clip(wrap.ts -f lavfi -i ${pic}:rate=25:duration=4 -f lavfi -i ${tone}:duration=4 ${ts_video} -c:a mp2
     -output_ts_offset 95440 -f mpegts)
clip(negative.ts -f lavfi -i ${pic}:rate=25:duration=4 -f lavfi -i ${tone}:duration=4 ${ts_video} -c:a mp2
     -output_ts_offset 95400 -f mpegts)
clip(late_start.ts -f lavfi -i ${pic}:rate=25:duration=4 -f lavfi -i ${tone}:duration=4 ${ts_video} -c:a mp2
     -output_ts_offset 60000 -f mpegts)
clip(part2.ts -f lavfi -i ${pic}:rate=25:duration=3 -f lavfi -i ${tone}:duration=3 ${ts_video} -c:a mp2
     -output_ts_offset 40 -f mpegts)
clip(part1.ts -f lavfi -i ${pic}:rate=25:duration=3 -f lavfi -i ${tone}:duration=3 ${ts_video} -c:a mp2 -f mpegts)
# Ten seconds with the index up front, for a partial download.
clip(ten_faststart.mp4 -f lavfi -i testsrc=size=160x120:rate=25:duration=10 -f lavfi -i ${tone}:duration=10
     -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a aac -ac 2 -movflags +faststart)

# Not media at all (also under a media file's name), the first half of a
# clip, the first 30 % of a clip, and two parts joined.
set(words "These are words, not pictures.\nNothing here is a media file.\n")
clip_text(text.txt "${words}")
clip_text(text.mp4 "${words}")
foreach(cut "h264_aac_25.mp4;truncated.mp4;50" "faststart.mp4;truncated_faststart.mp4;50"
            "ten_faststart.mp4;partial.mp4;30")
  list(GET cut 0 from)
  list(GET cut 1 to)
  list(GET cut 2 percent)
  file(SIZE "${OUT}/${from}" size)
  math(EXPR kept "${size} * ${percent} / 100")
  clip_from(${to} head -c ${kept} "${OUT}/${from}")
endforeach()
clip_from(joined.ts cat "${OUT}/part1.ts" "${OUT}/part2.ts")
clips_done()
