// SPDX-License-Identifier: MIT
// player-demo --rate with --wav: the built-in clip's tone recorded at 2x
// keeps its 440 Hz and lasts half as long as at 1x. Runs the demo as a
// process (its path is compiled in) in the test's working directory; one
// thread.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr double kToneHz = 440.0;     // the built-in clip's tone (DemoMedia)
constexpr unsigned kBlockSamples = 1024;  // the synthetic stream's block, per channel

struct Wav {
    unsigned rate = 0, channels = 0;
    std::vector<std::int16_t> left;  // the first channel
};

std::uint32_t Le32(const std::string& s, std::size_t at) {
    return std::uint32_t(std::uint8_t(s[at])) | std::uint32_t(std::uint8_t(s[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(s[at + 2])) << 16 | std::uint32_t(std::uint8_t(s[at + 3])) << 24;
}

// A 16-bit PCM WAV's first channel; false when the file is not one.
bool ReadWav(const std::string& path, Wav* wav) {
    std::ifstream in(path, std::ios::binary);
    const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (s.size() < 12 || s.compare(0, 4, "RIFF") || s.compare(8, 4, "WAVE")) return false;
    for (std::size_t at = 12; at + 8 <= s.size();) {
        const std::string id = s.substr(at, 4);
        const std::size_t size = Le32(s, at + 4), body = at + 8;
        if (id == "fmt " && size >= 16 && body + 16 <= s.size()) {
            wav->channels = std::uint8_t(s[body + 2]) | std::uint8_t(s[body + 3]) << 8;
            wav->rate = Le32(s, body + 4);
            if ((std::uint8_t(s[body + 14]) | std::uint8_t(s[body + 15]) << 8) != 16) return false;
        } else if (id == "data" && wav->channels > 0) {
            const std::size_t end = std::min(s.size(), body + size), frame = 2u * wav->channels;
            for (std::size_t p = body; p + frame <= end; p += frame)
                wav->left.push_back(std::int16_t(std::uint16_t(std::uint8_t(s[p]) | std::uint8_t(s[p + 1]) << 8)));
            return wav->rate > 0;
        }
        at = body + size + (size & 1);
    }
    return false;
}

// The frequency, in whole Hz from 100 to 2000, with the most energy in the
// samples (a Goertzel filter per frequency over the first second). A phase
// step where two blocks meet spreads a little energy but moves no peak.
int PeakHz(const Wav& wav) {
    const std::size_t n = std::min<std::size_t>(wav.left.size(), wav.rate);
    int best = 0;
    double bestPower = -1;
    for (int hz = 100; hz <= 2000; ++hz) {
        const double k = 2 * std::cos(2 * M_PI * hz / double(wav.rate));
        double s1 = 0, s2 = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double s0 = double(wav.left[i]) + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
        if (power > bestPower) bestPower = power, best = hz;
    }
    return best;
}

Wav Record(const std::string& name, const std::string& rateArgs) {
    const std::string path = "rate_wav_" + name + ".wav";
    std::remove(path.c_str());
    const std::string command = std::string("\"") + PLAYER_DEMO_PATH + "\" --duration 2 --wav " + path + " " +
                                rateArgs + " > rate_wav_" + name + ".txt 2>&1";
    const int status = std::system(command.c_str());
    Wav wav;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << ": status " << status;
    EXPECT_TRUE(ReadWav(path, &wav)) << path;
    return wav;
}

TEST(DemoRateWav, TwiceAsFastKeepsTheToneAndHalvesTheLength) {
    const Wav normal = Record("1x", "");
    const Wav fast = Record("2x", "--rate 2");
    ASSERT_EQ(normal.rate, 48000u);
    ASSERT_EQ(fast.rate, normal.rate);
    ASSERT_GE(fast.left.size(), std::size_t(fast.rate / 2)) << "too short to measure";

    EXPECT_NEAR(PeakHz(normal), kToneHz, 2);
    // A resampled tone would peak at 880 Hz.
    EXPECT_NEAR(PeakHz(fast), kToneHz, 3);

    // Two seconds of media at 1x, one at 2x, within a block or two.
    EXPECT_NEAR(double(normal.left.size()), 2.0 * normal.rate, 2.0 * kBlockSamples);
    EXPECT_NEAR(double(fast.left.size()), double(normal.left.size()) / 2, 2.0 * kBlockSamples);
}

}  // namespace
