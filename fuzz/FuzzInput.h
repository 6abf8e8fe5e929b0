// SPDX-License-Identifier: MIT
#pragma once
// The bytes of one fuzz input as a file the FFmpeg layer can open by name:
// an anonymous in-memory file, reached through /proc/self/fd. Every open of
// the name starts at the first byte, so each stream's demuxer reads on its own.
// One per input, used by the fuzzing thread only.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tavrix {
namespace Fuzz {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) {
        m_fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
        if (m_fd < 0) return;
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::write(m_fd, data + done, size - done);
            if (n <= 0) {
                ::close(m_fd);
                m_fd = -1;
                return;
            }
            done += std::size_t(n);
        }
        m_path = "/proc/self/fd/" + std::to_string(m_fd);
    }
    ~FuzzInput() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FuzzInput(const FuzzInput&) = delete;
    FuzzInput& operator=(const FuzzInput&) = delete;

    bool Ok() const { return m_fd >= 0; }
    const std::string& Path() const { return m_path; }

private:
    int m_fd = -1;
    std::string m_path;
};

}  // namespace Fuzz
}  // namespace Tavrix
