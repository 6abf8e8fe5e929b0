# Generates the test clips with the ffmpeg command.
#   -DFFMPEG=path -DOUT=dir
# Each clip is a lavfi test picture and a sine tone; the names say what they are.
file(MAKE_DIRECTORY "${OUT}")
set(common -hide_banner -loglevel error -y -threads 2)
set(pic "testsrc=size=320x240")
set(tone "sine=frequency=440:sample_rate=48000")

function(make name)
  if(EXISTS "${OUT}/${name}")
    return()
  endif()
  execute_process(COMMAND "${FFMPEG}" ${common} ${ARGN} "${OUT}/${name}.tmp${ext}"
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

# Not media at all, and the first half of a clip.
file(WRITE "${OUT}/text.txt" "These are words, not pictures.\nNothing here is a media file.\n")
foreach(pair "h264_aac_25.mp4;truncated.mp4" "faststart.mp4;truncated_faststart.mp4")
  list(GET pair 0 from)
  list(GET pair 1 to)
  file(SIZE "${OUT}/${from}" size)
  math(EXPR half "${size} / 2")
  execute_process(COMMAND head -c ${half} "${OUT}/${from}" OUTPUT_FILE "${OUT}/${to}")
endforeach()
