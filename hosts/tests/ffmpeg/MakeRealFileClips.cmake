# SPDX-License-Identifier: MIT
# The clips of the real-file tests (RealFileTests.cmake; see ClipMaker.cmake,
# MakeRealFileClips.md5 holds their bytes' md5): files cut short, a sparse
# AVI index, a raw MPEG-1 stream, and headers damaged at known bytes. Cuts
# and damage are made by python3 at fixed offsets.
#   -DFFMPEG=path -DPYTHON=path -DOUT=dir
include(${CMAKE_CURRENT_LIST_DIR}/ClipMaker.cmake)

# The first half of a file, cut where the bytes fall (mid-packet).
set(cut_half "import sys\nd=open(sys.argv[1],'rb').read()\nsys.stdout.buffer.write(d[:len(d)//2])\n")

# H.264 with three B-frames, the index up front, 150 frames; its first half
# ends inside a packet, which frame threads report after the drain.
clip(real_faststart.mp4 -f lavfi -i testsrc=size=320x240:rate=25:duration=6 -c:v libx264 -preset veryfast
     -pix_fmt yuv420p -bf 3 -g 25 -movflags +faststart -an)
clip_python(cut_faststart.mp4 "${cut_half}" "${OUT}/real_faststart.mp4")
# Matroska, H.264 and FLAC, 6 s: the length is in the header and the tags, the
# cues at the end; its first half still declares 6 s.
clip(real_whole.mkv -f lavfi -i testsrc=size=160x120:rate=25:duration=6
     -f lavfi -i sine=frequency=440:sample_rate=48000:duration=6
     -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a flac)
clip_python(cut.mkv "${cut_half}" "${OUT}/real_whole.mkv")
# Cinepak in AVI, one frame in five kept at its own time: the muxer fills the
# gaps with empty chunks, and the header counts 96 frames for 20 pictures.
clip(sparse.avi -f lavfi -i testsrc=size=64x48:rate=25:duration=4 -vf "select='not(mod(n,5))'"
     -fps_mode passthrough -c:v cinepak -an)
# A raw MPEG-1 elementary stream (no container, no times) at 30000/1001 fps,
# B-frames, 240 frames.
clip(raw_mpeg1.mpg -f lavfi -i testsrc=size=64x48:rate=30000/1001:duration=8 -c:v mpeg1video -bf 2 -g 15
     -f mpeg1video)
# 16-bit mono PCM whose header says 1 Hz; 288000 bytes of data.
clip_python(rate_1hz.wav "import struct,sys
data=bytes(288000)
fmt=struct.pack('<IHHIIHH',16,1,1,1,2,2,16)
sys.stdout.buffer.write(b'RIFF'+struct.pack('<I',36+len(data))+b'WAVE'+b'fmt '+fmt+b'data'+struct.pack('<I',len(data))+data)
")
# A transport stream whose H.264 header says 25/513 frames a second (a frame
# every 20.5 s) while its 8 frames are 40 ms apart.
clip(rate_25_513.ts -f lavfi -i testsrc=size=64x48:rate=25:duration=0.32 -c:v libx264 -preset veryfast
     -pix_fmt yuv420p -bf 0 -g 50 -bsf:v h264_metadata=tick_rate=50/513 -f mpegts)
# Silence in FLAC in Matroska, 9 blocks of 256 samples at 8 kHz (32 ms
# each); the fifth block's header says 32768 samples (its CRC made good, and
# the stream's largest block raised to match), so it decodes to 4.1 s.
clip(real_flac.mkv -f lavfi -i anullsrc=r=8000:cl=mono:d=0.29 -c:a flac -frame_size 256)
clip_python(flac_long_block.mkv "import sys
d=bytearray(open(sys.argv[1],'rb').read())
def crc8(b):
    c=0
    for x in b:
        c^=x
        for _ in range(8):
            c=((c<<1)^7)&255 if c&128 else (c<<1)&255
    return c
i=d.find(b'fLaC')
d[i+10:i+12]=(32768).to_bytes(2,'big')
frames=[k for k in range(len(d)-5) if d[k]==255 and d[k+1]==248 and d[k+2]==132 and crc8(d[k:k+5])==d[k+5]]
assert len(frames)==9, frames
k=frames[4]
d[k+2]=244
d[k+5]=crc8(d[k:k+5])
sys.stdout.buffer.write(d)
" "${OUT}/real_flac.mkv")
clips_done()
