// SPDX-License-Identifier: MIT
#pragma once
// Writers for what the recording renderers keep: a Y4M file of I420 frames,
// a WAV file of interleaved PCM, and a PNG of one I420 frame.
// Every write and the close are checked: after the first failure (a full
// disk, say) a writer writes nothing more and Error() tells what failed.
// Not thread-safe: each writer belongs to one owner, which serialises calls.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/rational.hpp>

#include "player/Export.h"

namespace Tavrix {
namespace Proc {
class IDataVideo;
}
namespace Synthetic {

// Writes I420 frames into a Y4M file.
class TAVRIX_PLAYER_SYNTHETIC_API Y4mWriter {
public:
    Y4mWriter() = default;
    Y4mWriter(const Y4mWriter&) = delete;
    Y4mWriter& operator=(const Y4mWriter&) = delete;
    ~Y4mWriter() { Close(); }

    // Creates the file and writes the stream header; false when it cannot be created.
    bool Open(const std::string& path, unsigned width, unsigned height, boost::rational<std::int64_t> rate);
    // True between a successful Open and Close.
    bool IsOpen() const { return m_file != nullptr; }
    // Appends one frame; false (and nothing written) when its size or planes
    // do not fit, or when writing failed (then Error() is set).
    bool Write(const Proc::IDataVideo& frame);
    // Frames written so far.
    std::uint64_t FramesWritten() const { return m_frames; }
    // Closes the file (harmless when closed); false when it or any write before it failed.
    bool Close();
    // "cannot write PATH: REASON" after a failed write or close; empty otherwise.
    const std::string& Error() const { return m_error; }

private:
    bool Fail();
    std::FILE* m_file = nullptr;
    std::string m_path;
    std::string m_error;
    unsigned m_width = 0, m_height = 0;
    std::uint64_t m_frames = 0;
};

// Writes interleaved PCM into a WAV file.
class TAVRIX_PLAYER_SYNTHETIC_API WavWriter {
public:
    WavWriter() = default;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    ~WavWriter() { Close(); }

    // Integer PCM: bytesPerSample 1, 2 or 4; floating point: 4 or 8 with isFloat.
    bool Open(const std::string& path, unsigned sampleRate, unsigned channels, unsigned bytesPerSample,
              bool isFloat = false);
    // True between a successful Open and Close.
    bool IsOpen() const { return m_file != nullptr; }
    // Appends sample bytes.
    void Write(const std::uint8_t* data, std::size_t bytes);
    // Appends bytes of silence.
    void WriteSilence(std::size_t bytes);
    // Sample bytes written so far.
    std::uint64_t BytesWritten() const { return m_bytes; }
    // Fills in the chunk sizes and closes the file; false when it or any
    // write before it failed.
    bool Close();
    // "cannot write PATH: REASON" after a failed write or close; empty otherwise.
    const std::string& Error() const { return m_error; }

private:
    void Fail();
    std::FILE* m_file = nullptr;
    std::string m_path;
    std::string m_error;
    std::uint64_t m_bytes = 0;
    unsigned m_zeroByte = 0;
};

// Writes the I420 frame as an 8-bit RGB PNG (BT.601, studio range); on
// failure returns false and puts the reason into *error.
TAVRIX_PLAYER_SYNTHETIC_API bool WritePng(const std::string& path, const Proc::IDataVideo& frame, std::string* error);

// Reads a PNG back as 8-bit studio-range luma (the inverse of WritePng's
// conversion, up to rounding); false when the file cannot be read.
TAVRIX_PLAYER_SYNTHETIC_API bool ReadPngLuma(const std::string& path, std::vector<std::uint8_t>* luma, unsigned* width, unsigned* height);

}  // namespace Synthetic
}  // namespace Tavrix
