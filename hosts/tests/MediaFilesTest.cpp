// SPDX-License-Identifier: MIT
// File writers: the Y4M stream header and frame layout, WAV headers for
// several formats, and a PNG that reads back as the frame it was made from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "synthetic/MediaFiles.h"
#include "synthetic/SyntheticVideo.h"

using namespace Tavrix;
using namespace Tavrix::Synthetic;

namespace {

// A file name of this process in the test temporary directory.
std::string TempPath(const std::string& name) {
    // The process id in the name keeps test processes that run at the same time from writing over
    // each other's files.
    return ::testing::TempDir() + "/" + std::to_string(::getpid()) + "_" + name;
}

// A file that cannot be opened comes back as an empty vector, so callers assert the size before
// they index into the result.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads four bytes as little-endian, lowest byte first: 24 00 00 00 in hex gives 36. There is no
// bounds check, so the caller must know that at + 3 lies inside the file.
std::uint32_t U32(const std::vector<std::uint8_t>& f, std::size_t at) {
    return std::uint32_t(f[at] | f[at + 1] << 8 | f[at + 2] << 16 | f[at + 3] << 24);
}
std::uint16_t U16(const std::vector<std::uint8_t>& f, std::size_t at) { return std::uint16_t(f[at] | f[at + 1] << 8); }

TEST(Y4mWriterTest, WritesTheHeaderAndOneFrameChunkPerFrame) {
    const std::string path = TempPath("frames.y4m");
    boost::intrusive_ptr<SyntheticVideoStream> s(new SyntheticVideoStream(64, 48, {30000, 1001}, 5));
    boost::intrusive_ptr<SyntheticVideoStream> other(new SyntheticVideoStream(32, 32, {25, 1}, 1));
    {
        // The writer lives in a block of its own and is destroyed before the file is read. There
        // is no explicit close, so the exact size check below depends on all output having reached
        // the file by then.
        Y4mWriter y4m;
        ASSERT_TRUE(y4m.Open(path, 64, 48, {30000, 1001}));
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(y4m.Write(*s->MakeFrame(i)));
        // The refused 32x32 frame must leave no trace: the count stays at 3, and the size check
        // below would catch even a partly written chunk.
        EXPECT_FALSE(y4m.Write(*other->MakeFrame(0)));  // another size does not fit the stream
        EXPECT_EQ(y4m.FramesWritten(), 3u);
    }
    const auto file = ReadFile(path);
    const std::string header = "YUV4MPEG2 W64 H48 F30000:1001 Ip A1:1 C420jpeg\n";
    // 6 is the length of "FRAME\n". The picture is a full luma plane and two quarter-size chroma
    // planes: 64 * 48 * 3 / 2 = 4608 bytes, so a chunk is 4614.
    const std::size_t frame = 6 + 64 * 48 * 3 / 2;
    ASSERT_EQ(file.size(), header.size() + 3 * frame);
    EXPECT_EQ(std::string(file.begin(), file.begin() + long(header.size())), header);
    // The second chunk holds frame 1's pixels, plane after plane.
    const std::size_t at = header.size() + frame;
    EXPECT_EQ(std::string(file.begin() + long(at), file.begin() + long(at) + 6), "FRAME\n");
    const auto f1 = s->MakeFrame(1);
    // Compares 4608 bytes in one run from plane 0, which works only while the frame keeps its
    // three planes back to back in memory without row padding.
    EXPECT_TRUE(std::equal(file.begin() + long(at) + 6, file.begin() + long(at + frame), f1->GetPlane(0)));
    // Reading the number from the file's own bytes shows that the second chunk is frame 1, not a
    // repeat of frame 0.
    EXPECT_EQ(s->Pattern().ReadNumber(&file[at + 6], 64), 1);
}

TEST(WavWriterTest, HeaderDescribesTheFormatAndTheDataSize) {
    // The 7-byte case has an odd data size, the one that needs a pad byte.
    struct Case {
        unsigned rate, channels, bytes;
        bool isFloat;
        std::size_t dataBytes;
        // 8-bit WAV samples are unsigned, so silence is the midpoint 0x80; 16-bit and float
        // samples are silent at 0.
        std::uint8_t silence;
    } cases[] = {{48000, 2, 2, false, 4000, 0}, {8000, 1, 1, false, 7, 0x80}, {44100, 6, 4, true, 240, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const std::string path = TempPath("out.wav");
        {
            WavWriter wav;
            ASSERT_TRUE(wav.Open(path, c.rate, c.channels, c.bytes, c.isFloat));
            wav.WriteSilence(c.dataBytes);
            EXPECT_EQ(wav.BytesWritten(), c.dataBytes);
        }
        const auto f = ReadFile(path);
        // RIFF chunks start at even offsets, so 7 data bytes take 8 in the file, which is then 44
        // + 8 = 52 bytes long.
        const std::size_t padded = c.dataBytes + (c.dataBytes & 1);
        ASSERT_EQ(f.size(), 44 + padded);
        EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "RIFF");
        // The RIFF size leaves out its own first 8 bytes, hence 36 instead of 44, but counts the
        // pad byte.
        EXPECT_EQ(U32(f, 4), 36 + padded);
        EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 16), "WAVEfmt ");
        EXPECT_EQ(U32(f, 16), 16u);
        // Format tag 1 is integer PCM and 3 is IEEE float.
        EXPECT_EQ(U16(f, 20), c.isFloat ? 3 : 1);
        EXPECT_EQ(U16(f, 22), c.channels);
        EXPECT_EQ(U32(f, 24), c.rate);
        EXPECT_EQ(U32(f, 28), c.rate * c.channels * c.bytes);
        EXPECT_EQ(U16(f, 32), c.channels * c.bytes);
        EXPECT_EQ(U16(f, 34), c.bytes * 8);
        EXPECT_EQ(std::string(f.begin() + 36, f.begin() + 40), "data");
        // The data size is the unpadded one: 7, not 8, or a player would take the pad byte for a
        // sample.
        EXPECT_EQ(U32(f, 40), c.dataBytes);
        EXPECT_EQ(f[44], c.silence);
    }
}

TEST(PngTest, SnapshotReadsBackAsTheFrameNumber) {
    const std::string path = TempPath("frame.png");
    boost::intrusive_ptr<SyntheticVideoStream> s(new SyntheticVideoStream(320, 240, {25, 1}, 250));
    std::string error;
    ASSERT_TRUE(WritePng(path, *s->MakeFrame(100), &error)) << error;
    std::vector<std::uint8_t> luma;
    unsigned w = 0, h = 0;
    ASSERT_TRUE(ReadPngLuma(path, &luma, &w, &h));
    EXPECT_EQ(w, 320u);
    EXPECT_EQ(h, 240u);
    // The check is the number read from the picture rather than equal bytes, so small level
    // changes on the way through PNG would not fail it. The width serves as the stride because the
    // luma rows are packed.
    EXPECT_EQ(s->Pattern().ReadNumber(luma.data(), w), 100);
    EXPECT_FALSE(WritePng("/nonexistent-dir/x.png", *s->MakeFrame(0), &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
