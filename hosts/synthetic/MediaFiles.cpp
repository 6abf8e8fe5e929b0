// SPDX-License-Identifier: MIT
#include "synthetic/MediaFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <png.h>
#include <sys/stat.h>

#include "outside/media/Media.h"

namespace Tavrix {
namespace Synthetic {
namespace {

// Writes pictures and sound to disk: I420 frames into a YUV4MPEG2 stream or a single RGB PNG, and
// sample bytes into a WAV file; it also reads a PNG back as luma. The two writers are used in the
// order Open, Write, Close. Each keeps its open file and the first error text; a failed write
// closes the file, so later writes put nothing out and Close reports the kept error. The WAV
// header starts with zero sizes that Close fills in, so the file is complete only after Close.
void PutLE(std::FILE* f, std::uint32_t v, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) std::fputc(int((v >> (8 * i)) & 0xFF), f);
}

// A short write can leave errno at 0, whose text would read like success, so EIO stands in for it.
std::string WriteError(const std::string& path, int error) {
    return "cannot write " + path + ": " + std::strerror(error ? error : EIO);
}

bool HasPlanes(const Proc::IDataVideo& frame) {
    return frame.GetPlane(0) && frame.GetPlane(1) && frame.GetPlane(2) && frame.GetWidth() > 0 &&
           frame.GetHeight() > 0;
}

}  // namespace

bool Y4mWriter::Open(const std::string& path, unsigned width, unsigned height, boost::rational<std::int64_t> rate) {
    // Finishes a file still open, so a writer can be reused. Close may set m_error, hence the
    // clearing comes after it.
    Close();
    m_error.clear();
    m_path = path;
    m_frames = 0;
    m_file = std::fopen(path.c_str(), "wb");
    if (!m_file) {
        m_error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    m_width = width;
    m_height = height;
    // The rate goes out as an exact fraction, e.g. 30000/1001 becomes F30000:1001. The size is
    // stated only here, not per frame, which is why Write insists on it.
    if (std::fprintf(m_file, "YUV4MPEG2 W%u H%u F%lld:%lld Ip A1:1 C420jpeg\n", width, height,
                     static_cast<long long>(rate.numerator()), static_cast<long long>(rate.denominator())) < 0)
        return Fail();
    return true;
}

bool Y4mWriter::Fail() {
    // errno is read before fclose, which may change it, and an earlier error is not overwritten.
    if (m_error.empty()) m_error = WriteError(m_path, errno);
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
    return false;
}

bool Y4mWriter::Write(const Proc::IDataVideo& frame) {
    // A frame of another size or without planes is refused without closing the file or recording
    // an error, so the next matching frame can still be written.
    if (!m_file || !HasPlanes(frame) || frame.GetWidth() != m_width || frame.GetHeight() != m_height) return false;
    if (std::fputs("FRAME\n", m_file) < 0) return Fail();
    for (unsigned p = 0; p < 3; ++p) {
        // Chroma sizes round up so that odd edges keep their colour: a 5x3 frame has 5x3 luma and
        // two 3x2 chroma planes.
        const unsigned w = p ? (m_width + 1) / 2 : m_width, h = p ? (m_height + 1) / 2 : m_height;
        const std::uint8_t* row = frame.GetPlane(p);
        // Written row by row because the stride may exceed the width, and the padding must not
        // reach the file.
        for (unsigned r = 0; r < h; ++r, row += frame.GetStride(p))
            if (std::fwrite(row, 1, w, m_file) != w) return Fail();
    }
    ++m_frames;
    return true;
}

bool Y4mWriter::Close() {
    if (m_file) {
        errno = 0;
        // The file is closed even when the flush fails, so the flush's errno is saved first for
        // the message.
        const bool flushed = std::fflush(m_file) == 0 && !std::ferror(m_file);
        const int flushError = errno;
        const bool closed = std::fclose(m_file) == 0;
        m_file = nullptr;
        if ((!flushed || !closed) && m_error.empty()) m_error = WriteError(m_path, flushed ? errno : flushError);
    }
    return m_error.empty();
}

bool WavWriter::Open(const std::string& path, unsigned sampleRate, unsigned channels, unsigned bytesPerSample,
                     bool isFloat) {
    Close();
    m_error.clear();
    m_path = path;
    m_file = std::fopen(path.c_str(), "wb");
    if (!m_file) {
        m_error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    m_bytes = 0;
    m_zeroByte = (!isFloat && bytesPerSample == 1) ? 0x80 : 0;  // unsigned 8-bit silence is 128
    // The sizes at offsets 4 and 40 are filled in by Close.
    std::fputs("RIFF", m_file);
    PutLE(m_file, 0, 4);
    std::fputs("WAVEfmt ", m_file);
    // The fmt fields below take 16 bytes, which puts the data size at offset 40 and the samples at
    // 44.
    PutLE(m_file, 16, 4);
    PutLE(m_file, isFloat ? 3 : 1, 2);
    PutLE(m_file, channels, 2);
    PutLE(m_file, sampleRate, 4);
    // Bytes per second: 48000 Hz, 2 channels and 2 bytes per sample give 192000, with 4 bytes per
    // sample frame in the next field.
    PutLE(m_file, sampleRate * channels * bytesPerSample, 4);
    PutLE(m_file, channels * bytesPerSample, 2);
    PutLE(m_file, bytesPerSample * 8, 2);
    std::fputs("data", m_file);
    PutLE(m_file, 0, 4);
    if (std::ferror(m_file)) Fail();
    return true;
}

void WavWriter::Fail() {
    if (m_error.empty()) m_error = WriteError(m_path, errno);
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
}

void WavWriter::Write(const std::uint8_t* data, std::size_t bytes) {
    if (!m_file || !data) return;
    const std::size_t written = std::fwrite(data, 1, bytes, m_file);
    m_bytes += written;
    if (written != bytes) Fail();
}

void WavWriter::WriteSilence(std::size_t bytes) {
    // From a fixed buffer: the clock renderer calls this on its own thread,
    // where an allocation that fails would end the process.
    std::uint8_t zeros[4096];
    std::memset(zeros, int(m_zeroByte), sizeof zeros);
    // Write clears m_file on failure, which ends the loop. 10000 bytes go out as 4096, 4096 and
    // 1808.
    while (m_file && bytes > 0) {
        const std::size_t n = std::min(bytes, sizeof zeros);
        Write(zeros, n);
        bytes -= n;
    }
}

bool WavWriter::Close() {
    if (!m_file) return m_error.empty();
    const std::uint32_t data = std::uint32_t(std::min<std::uint64_t>(m_bytes, 0xFFFFFFFFull - 36));
    errno = 0;
    if (data & 1) std::fputc(0, m_file);  // chunks are padded to even sizes
    // The seeks come after the pad byte, which has to land behind the last sample.
    bool ok = std::fseek(m_file, 4, SEEK_SET) == 0;
    // Counts everything after this field, pad included, while the data size leaves the pad out: 5
    // data bytes give 42 here and 5 at offset 40.
    PutLE(m_file, 36 + data + (data & 1), 4);
    ok = ok && std::fseek(m_file, 40, SEEK_SET) == 0;
    PutLE(m_file, data, 4);
    ok = ok && std::fflush(m_file) == 0 && !std::ferror(m_file);
    const int writeError = errno;
    const bool closed = std::fclose(m_file) == 0;
    m_file = nullptr;
    if ((!ok || !closed) && m_error.empty()) m_error = WriteError(m_path, ok ? errno : writeError);
    return m_error.empty();
}

bool WritePng(const std::string& path, const Proc::IDataVideo& frame, std::string* error) {
    if (!HasPlanes(frame)) {
        if (error) *error = "the frame has no I420 pixels";
        return false;
    }
    const unsigned w = frame.GetWidth(), h = frame.GetHeight();
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
    // Adding 0.5 rounds, since the cast truncates; clamping comes first because converting an
    // out-of-range double is undefined.
    auto clamp = [](double v) { return std::uint8_t(std::clamp(v + 0.5, 0.0, 255.0)); };
    for (unsigned r = 0; r < h; ++r)
        for (unsigned c = 0; c < w; ++c) {
            // Expands video-range luma: 16 becomes 0 and 235 becomes 255 after rounding.
            const double y = 1.164 * (frame.GetPlane(0)[std::size_t(r) * frame.GetStride(0) + c] - 16);
            // Each chroma sample serves a 2x2 block of pixels, without interpolation.
            const double u = frame.GetPlane(1)[std::size_t(r / 2) * frame.GetStride(1) + c / 2] - 128.0;
            const double v = frame.GetPlane(2)[std::size_t(r / 2) * frame.GetStride(2) + c / 2] - 128.0;
            std::uint8_t* px = &rgb[(std::size_t(r) * w + c) * 3];
            px[0] = clamp(y + 1.596 * v);
            px[1] = clamp(y - 0.392 * u - 0.813 * v);
            px[2] = clamp(y + 2.017 * u);
        }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGB;
    // Written through a FILE of our own: the library's own file writer
    // removes the file when a write fails, which would delete a device such
    // as /dev/full when run as root.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        if (error) *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    errno = 0;
    const bool encoded = png_image_write_to_stdio(&image, file, 0, rgb.data(), 0, nullptr) != 0;
    const bool flushed = encoded && std::fflush(file) == 0 && !std::ferror(file);
    const int writeError = errno;
    const bool closed = std::fclose(file) == 0;
    if (encoded && flushed && closed) return true;
    if (error) {
        // When the encoder fails without setting errno, the library's message is the only
        // explanation. It lives in image, so it is copied before the free below.
        if (!encoded && !writeError) *error = "cannot write " + path + ": " + image.message;
        else *error = WriteError(path, flushed ? errno : writeError);
    }
    png_image_free(&image);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) std::remove(path.c_str());  // no half PNG is left
    return false;
}

bool ReadPngLuma(const std::string& path, std::vector<std::uint8_t>* luma, unsigned* width, unsigned* height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    // Asks for 8-bit RGB whatever the file holds. It must be set before PNG_IMAGE_SIZE, which
    // computes the buffer from it; the outputs stay untouched until decoding has succeeded.
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    *width = image.width;
    *height = image.height;
    luma->resize(std::size_t(image.width) * image.height);
    for (std::size_t i = 0; i < luma->size(); ++i) {
        // Full-range RGB is weighted into luma, then squeezed into the video range that WritePng
        // expands: black gives 16, white 235.
        const double y = 0.299 * rgb[3 * i] + 0.587 * rgb[3 * i + 1] + 0.114 * rgb[3 * i + 2];
        (*luma)[i] = std::uint8_t(std::clamp(16.0 + y * 219.0 / 255.0 + 0.5, 0.0, 255.0));
    }
    return true;
}

}  // namespace Synthetic
}  // namespace Tavrix
