// SPDX-License-Identifier: MIT
// Network sources through the FFmpeg media layer, against an HTTP server on
// 127.0.0.1 that the test runs itself: a URL is refused (and nothing
// connects) unless network sources are allowed; a clip served whole plays to
// its end through the engine; a server that goes silent half-way ends the
// playback after the frames it sent, with an error report for the stream.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/FfmpegMedia.h"
#include "player/PlayerInterfaces.h"
#include "synthetic/RecordingObserver.h"
#include "synthetic/RecordingVideoRenderer.h"

using namespace Tavrix;
using Media::MediaError;
using Media::OpenMedia;
using Media::OpenOptions;
using Player::IPlayerControl;
using std::chrono::milliseconds;

namespace {

using int64 = std::int64_t;

std::string Clip(const std::string& name) { return std::string(PLAYER_TEST_CLIPS) + "/" + name; }

std::string ReadWhole(const std::string& path) {
    std::string data;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
        std::fclose(f);
    }
    return data;
}

// A socket listening on 127.0.0.1 at a port the system picks.
int Listen(int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// Serves one file over HTTP/1.1 on 127.0.0.1: every GET gets the file, or
// the range it asks for, and the connection closes after the answer. With
// `silentFrom` below the file's size no byte at or past that offset is ever
// sent: the answer stops there and the connection stays open and silent
// until the client closes it. Threads: the accept thread and one thread per
// connection, all ended by m_stop (the destructor sets it and joins them),
// and each ends by itself 60 s after the server started (a hang guard).
class LoopbackHttpServer {
public:
    LoopbackHttpServer(std::string body, std::size_t silentFrom)
        : m_body(std::move(body)), m_silentFrom(std::min(silentFrom, m_body.size())) {
        m_listen = Listen(&m_port);
        if (m_listen >= 0) m_accept = std::thread([this] { AcceptLoop(); });
    }
    ~LoopbackHttpServer() {
        m_stop = true;
        if (m_accept.joinable()) m_accept.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        for (std::thread& t : m_connections) t.join();
        if (m_listen >= 0) close(m_listen);
    }
    bool Ok() const { return m_listen >= 0; }
    std::string Url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + "/" + name;
    }
    // Bytes of the file sent so far, over all connections.
    std::size_t BytesSent() const { return m_sent; }

private:
    bool Expired() const { return m_stop || std::chrono::steady_clock::now() > m_end; }

    void AcceptLoop() {
        while (!Expired()) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connections.emplace_back([this, fd] {
                Serve(fd);
                close(fd);
            });
        }
    }

    // Waits until fd is readable; false when the server stops first.
    bool WaitReadable(int fd) const {
        while (!Expired()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    void Serve(int fd) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            if (!WaitReadable(fd)) return;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, std::size_t(n));
        }
        std::size_t from = 0;
        std::string lower = request;
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t range = lower.find("\r\nrange: bytes=");
        if (range != std::string::npos) from = std::strtoul(lower.c_str() + range + 16, nullptr, 10);
        const std::size_t size = m_body.size();
        std::string head;
        if (from >= size && from > 0) {
            head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            Send(fd, head.data(), head.size());
            return;
        }
        head = from > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                              std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n"
                        : std::string("HTTP/1.1 200 OK\r\n");
        head += "Content-Type: video/mp4\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(size - from) +
                "\r\nConnection: close\r\n\r\n";
        if (!Send(fd, head.data(), head.size())) return;
        const std::size_t until = std::max(from, m_silentFrom);
        if (from < m_silentFrom && !Send(fd, m_body.data() + from, until - from, true)) return;
        if (until >= size) return;
        // Silent from here on: the connection stays open until the client gives up.
        while (WaitReadable(fd))
            if (recv(fd, buf, sizeof buf, 0) <= 0) return;
    }

    bool Send(int fd, const char* data, std::size_t size, bool body = false) {
        while (size > 0) {
            const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= std::size_t(n);
            if (body) m_sent += std::size_t(n);
        }
        return true;
    }

    const std::string m_body;
    const std::size_t m_silentFrom;
    const std::chrono::steady_clock::time_point m_end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int m_listen = -1, m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_sent{0};
    std::thread m_accept;
    std::mutex m_mutex;  // guards m_connections
    std::vector<std::thread> m_connections;
};

// What the engine did with a video stream played from the start until it
// stopped by itself.
struct Playback {
    std::vector<Synthetic::RenderRecord> renders;
    std::vector<Synthetic::ErrorRecord> errors;
    bool endOfStream = false;
};

Playback Play(boost::intrusive_ptr<Proc::IStreamVideo> video) {
    Playback result;
    Synthetic::RecordingObserver observer;
    boost::intrusive_ptr<Synthetic::RecordingVideoRenderer> renderer(new Synthetic::RecordingVideoRenderer());
    {
        boost::intrusive_ptr<Player::IPlayerSystem> system = Player::CreateRTPlayerSystem();
        system->GetEventSender().Subscribe(&observer);
        system->GetPlayerCore()->SetRenderer(renderer);
        // Every frame as soon as it is read: none is late, none skipped.
        system->GetPlayerControl()->DisableSync(true);
        system->GetPlayerCore()->SetStream(video);
        video.reset();
        if (observer.WaitForStatus(IPlayerControl::VideoStreamSet, 0, milliseconds(30000)) >= 0) {
            system->GetPlayerControl()->Start();
            result.endOfStream = observer.WaitForStatus(IPlayerControl::EndOfStream, 0, milliseconds(60000)) >= 0;
        }
        system->GetEventSender().Unsubscribe(&observer);
    }
    result.renders = renderer->Records();
    result.errors = observer.Errors();
    return result;
}

OpenOptions NetworkVideo(int64 timeoutUs) {
    OpenOptions o;
    o.audio = false;
    o.allowNetwork = true;
    o.networkTimeoutUs = timeoutUs;
    return o;
}

// Without network sources allowed, a URL fails at once with one line, and
// the server it names never sees a connection (the listening socket has
// none waiting). A protocol the layer never opens is refused even with
// network sources allowed.
TEST(NetworkSource, URLRefusedWithoutConnectingUnlessAllowed) {
    int port = 0;
    const int listening = Listen(&port);
    ASSERT_GE(listening, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/clip.mp4";
    auto open = std::async(std::launch::async, [&]() -> std::string {
        try {
            OpenMedia(url);
            return "opened";
        } catch (const MediaError& e) {
            return e.what();
        }
    });
    bool connected = false;
    while (open.wait_for(milliseconds(10)) != std::future_status::ready) {
        pollfd p{listening, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            connected = true;
            break;
        }
    }
    pollfd p{listening, POLLIN, 0};
    connected = connected || poll(&p, 1, 0) > 0;
    // A connection waiting to be accepted is reset here, so an open that went ahead ends.
    close(listening);
    const std::string said = open.get();
    EXPECT_FALSE(connected) << "the layer connected to " << url;
    EXPECT_EQ(said, url + ": a network source (http), and network sources are not allowed");

    OpenOptions network = NetworkVideo(1000000);
    for (const std::string& other : {std::string("pipe:0"), std::string("udp://127.0.0.1:9")}) {
        try {
            OpenMedia(other, network);
            ADD_FAILURE() << other << " opened";
        } catch (const MediaError& e) {
            EXPECT_NE(std::string(e.what()).find("which this layer does not open"), std::string::npos) << e.what();
            EXPECT_EQ(e.Kind(), Media::MediaErrorKind::Unsupported);
        }
    }
}

// What kind of failure a network source's open is: a URL while network
// sources are off, or of a protocol the whitelist leaves out, is the
// caller's (nothing connects); a server that answers nothing is the
// network's.
TEST(NetworkSource, FailuresOfTheOpenHaveTheirKinds) {
    using Kind = Media::MediaErrorKind;
    const std::string clip = ReadWhole(Clip("faststart.mp4"));
    ASSERT_FALSE(clip.empty());
    LoopbackHttpServer silent(clip, 0);
    ASSERT_TRUE(silent.Ok());
    OpenOptions local;
    OpenOptions httpsOnly = NetworkVideo(1000000);
    httpsOnly.protocolWhitelist = "https,tls,tcp";
    struct Case {
        const char* what;
        OpenOptions options;
        const char* cause;
        Kind kind;
    } cases[] = {
        {"network off", local, "network sources are not allowed", Kind::InvalidArgument},
        {"left out of the whitelist", httpsOnly, "the options' protocol whitelist leaves out", Kind::InvalidArgument},
        {"silent", NetworkVideo(1000000), "the source sent nothing for 1.000 s", Kind::Network},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            OpenMedia(silent.Url("faststart.mp4"), c.options);
            ADD_FAILURE() << "opened";
        } catch (const MediaError& e) {
            EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
            EXPECT_EQ(e.Kind(), c.kind) << e.what();
        }
    }
}

// A clip served whole plays every frame to its end, the same frames as the
// file itself.
TEST(NetworkSource, ClipServedWholePlaysToItsEnd) {
    const std::string clip = ReadWhole(Clip("faststart.mp4"));
    ASSERT_FALSE(clip.empty());
    LoopbackHttpServer server(clip, clip.size());
    ASSERT_TRUE(server.Ok());
    const std::vector<int64> local = Media::ScanVideoFrameTimes(Clip("faststart.mp4"), false);
    Media::MediaSource src = OpenMedia(server.Url("faststart.mp4"), NetworkVideo(10000000));
    ASSERT_TRUE(src.video);
    EXPECT_EQ(src.info.container.find("mp4") != std::string::npos, true) << src.info.container;
    const Playback played = Play(src.video);
    src.video.reset();
    EXPECT_TRUE(played.endOfStream);
    EXPECT_TRUE(played.errors.empty()) << played.errors.front().report.description;
    std::vector<int64> times;
    for (const auto& r : played.renders)
        if (times.empty() || times.back() != r.frameTime) times.push_back(r.frameTime);
    EXPECT_EQ(times, local);
    EXPECT_EQ(server.BytesSent() >= clip.size(), true);
}

// A server that goes silent half-way through the clip: the playback shows
// the frames that came, then the stream's read fails once the source has
// sent nothing for the timeout, the engine reports it and ends the
// playback. Nothing waits for ever.
TEST(NetworkSource, ServerGoingSilentEndsThePlaybackAfterTheTimeout) {
    const std::string clip = ReadWhole(Clip("faststart.mp4"));
    ASSERT_FALSE(clip.empty());
    LoopbackHttpServer server(clip, clip.size() / 2);
    ASSERT_TRUE(server.Ok());
    const std::size_t frames = Media::ScanVideoFrameTimes(Clip("faststart.mp4"), false).size();
    Media::MediaSource src = OpenMedia(server.Url("faststart.mp4"), NetworkVideo(1000000));
    ASSERT_TRUE(src.video);
    const Playback played = Play(src.video);
    src.video.reset();
    EXPECT_TRUE(played.endOfStream);
    EXPECT_GT(played.renders.size(), 5u);
    EXPECT_LT(played.renders.size(), frames);
    ASSERT_FALSE(played.errors.empty());
    const auto& report = played.errors.front().report;
    EXPECT_EQ(report.source, Player::PlayerErrorReport::VideoStream);
    EXPECT_NE(report.description.find("the source sent nothing for 1.000 s (reading the video stream)"),
              std::string::npos)
        << report.description;
}

}  // namespace
