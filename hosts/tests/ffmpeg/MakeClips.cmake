# SPDX-License-Identifier: MIT
# Generates the test clips with the ffmpeg command.
#   -DFFMPEG=path -DOUT=dir
# Each clip is a lavfi test picture and a sine tone; the names say what they are.
# Every clip is the same bytes on every machine: one encoder thread, fixed
# seeds, no version strings. Clips made by other recipes are made again.
file(MAKE_DIRECTORY "${OUT}")
file(MD5 "${CMAKE_CURRENT_LIST_FILE}" recipes)
if(EXISTS "${OUT}/recipes.md5")
  file(READ "${OUT}/recipes.md5" made)
else()
  set(made "")
endif()
if(NOT made STREQUAL recipes)
  file(GLOB old "${OUT}/*")
  if(old)
    file(REMOVE ${old})
  endif()
endif()
set(common -hide_banner -loglevel error -y)
set(exact -threads 1 -fflags +bitexact -flags +bitexact -map_metadata -1)
set(pic "testsrc=size=320x240")
set(tone "sine=frequency=440:sample_rate=48000")

function(make name)
  if(EXISTS "${OUT}/${name}")
    return()
  endif()
  execute_process(COMMAND "${FFMPEG}" ${common} ${ARGN} ${exact} "${OUT}/${name}.tmp${ext}"
    RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 120)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ffmpeg failed for ${name}: ${err}")
  endif()
  file(RENAME "${OUT}/${name}.tmp${ext}" "${OUT}/${name}")
endfunction()

set(ext .mp4)
# H.264 (with B-frames, a key frame every 12) and AAC, 25 fps, 2 s.
make(h264_aac_25.mp4 -f lavfi -i ${pic}:rate=25:duration=2 -f lavfi -i ${tone}:duration=2
     -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 12 -c:a aac -ac 2)
# Audio twice as long as the video.
make(long_audio.mp4 -f lavfi -i ${pic}:rate=25:duration=1 -f lavfi -i ${tone}:duration=2
     -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 12 -c:a aac -ac 2)
# Ten seconds, small.
make(ten_seconds.mp4 -f lavfi -i testsrc=size=160x120:rate=25:duration=10 -f lavfi -i ${tone}:duration=10
     -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a aac -ac 2)
# The index up front, so that a truncated copy still opens.
make(faststart.mp4 -f lavfi -i ${pic}:rate=25:duration=2 -f lavfi -i ${tone}:duration=2
     -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 12 -c:a aac -ac 2 -movflags +faststart)
set(ext .webm)
# VP9 and Opus at 30000/1001 fps, 2 s.
make(vp9_opus_ntsc.webm -f lavfi -i ${pic}:rate=30000/1001:duration=2 -f lavfi -i ${tone}:duration=2
     -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 15 -c:a libopus -ac 2)
set(ext .mkv)
# Variable frame rate: 25 fps for one second, then 10 fps for one second.
make(vfr.mkv -f lavfi -i ${pic}:rate=25:duration=2
     -vf "select='lt(n,25)+not(mod(n-25,2.5))',setpts='if(lt(N,25),N/25,1+(N-25)/10)/TB'"
     -fps_mode passthrough -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 12 -an)
# Damaged packets in the middle of a clip.
make(corrupt.mkv -f lavfi -i ${pic}:rate=25:duration=2 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 12
     -bsf:v "noise=amount=40" -an)

# The first frame of a clip with its dimensions, for a cover picture.
set(ext .png)
make(cover.png -f lavfi -i color=c=red:size=64x64 -frames:v 1 -c:v png)
set(ext .mkv)
# The sound starts half a second after the picture.
make(late_audio.mkv -f lavfi -i ${pic}:rate=25:duration=3 -itsoffset 0.5 -f lavfi -i ${tone}:duration=2.5
     -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a flac)
# A click at each whole second of the source; from the block at 2.5 s on the
# sound's times are a second later, so the file's clicks are at 0, 1, 2, 4, 5
# and 6 s, with a hole of a second before 3.5 s.
make(audio_hole.mkv -f lavfi -i ${pic}:rate=25:duration=7
     -f lavfi -i "aevalsrc='if(lt(mod(t,1),0.004),0.8,0)':s=48000:d=6"
     -af "asetpts='PTS+if(gte(T,2.5),1/TB,0)'" -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a flac)
# A video whose audio track holds no packet.
make(empty_audio.mkv -f lavfi -i ${pic}:rate=25:duration=2 -f lavfi -i anullsrc=r=48000:cl=stereo:d=1
     -map 0:v -map 1:a -frames:a 0 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 12 -c:a flac)
# 1000 frames a second, 30 of them.
make(fps1000.mkv -f lavfi -i testsrc=size=64x48:rate=1000:duration=0.03 -c:v libx264 -preset veryfast
     -pix_fmt yuv420p -an)
set(ext .mp3)
# A sound file with a cover picture.
make(cover.mp3 -f lavfi -i ${tone}:duration=2 -i "${OUT}/cover.png" -map 0:a -map 1:v -c:a libmp3lame -c:v png
     -disposition:v attached_pic -id3v2_version 3)
set(ext .mpg)
# MPEG-2 in a program stream: packets of B-frames carry no time.
make(program.mpg -f lavfi -i ${pic}:rate=25:duration=2 -f lavfi -i ${tone}:duration=2 -c:v mpeg2video -bf 2 -g 12
     -c:a mp2 -f mpeg)
set(ext .ts)
# Transport streams with B-frames and one group of pictures every 2 s: plain,
# with times that cross the 33-bit clock's wrap 2.3 s in, with times all
# before the wrap (the demuxer hands out negative times), starting 16 hours
# in, and a second part whose times are 40 s later.
set(ts_video -c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 2 -g 50 -keyint_min 50 -sc_threshold 0)
make(plain.ts -f lavfi -i ${pic}:rate=25:duration=4 -f lavfi -i ${tone}:duration=4 ${ts_video} -c:a mp2 -f mpegts)
make(wrap.ts -f lavfi -i ${pic}:rate=25:duration=4 -f lavfi -i ${tone}:duration=4 ${ts_video} -c:a mp2
     -output_ts_offset 95440 -f mpegts)
make(negative.ts -f lavfi -i ${pic}:rate=25:duration=4 -f lavfi -i ${tone}:duration=4 ${ts_video} -c:a mp2
     -output_ts_offset 95400 -f mpegts)
make(late_start.ts -f lavfi -i ${pic}:rate=25:duration=4 -f lavfi -i ${tone}:duration=4 ${ts_video} -c:a mp2
     -output_ts_offset 60000 -f mpegts)
make(part2.ts -f lavfi -i ${pic}:rate=25:duration=3 -f lavfi -i ${tone}:duration=3 ${ts_video} -c:a mp2
     -output_ts_offset 40 -f mpegts)
make(part1.ts -f lavfi -i ${pic}:rate=25:duration=3 -f lavfi -i ${tone}:duration=3 ${ts_video} -c:a mp2 -f mpegts)
set(ext .mp4)
# Ten seconds with the index up front, for a partial download.
make(ten_faststart.mp4 -f lavfi -i testsrc=size=160x120:rate=25:duration=10 -f lavfi -i ${tone}:duration=10
     -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a aac -ac 2 -movflags +faststart)

# Not media at all (also under a media file's name), the first half of a
# clip, the first 30 % of a clip, and two parts joined.
file(WRITE "${OUT}/text.txt" "These are words, not pictures.\nNothing here is a media file.\n")
file(WRITE "${OUT}/text.mp4" "These are words, not pictures.\nNothing here is a media file.\n")
foreach(cut "h264_aac_25.mp4;truncated.mp4;50" "faststart.mp4;truncated_faststart.mp4;50"
            "ten_faststart.mp4;partial.mp4;30")
  list(GET cut 0 from)
  list(GET cut 1 to)
  list(GET cut 2 percent)
  file(SIZE "${OUT}/${from}" size)
  math(EXPR kept "${size} * ${percent} / 100")
  execute_process(COMMAND head -c ${kept} "${OUT}/${from}" OUTPUT_FILE "${OUT}/${to}")
endforeach()
execute_process(COMMAND cat "${OUT}/part1.ts" "${OUT}/part2.ts" OUTPUT_FILE "${OUT}/joined.ts")
file(WRITE "${OUT}/recipes.md5" "${recipes}")
