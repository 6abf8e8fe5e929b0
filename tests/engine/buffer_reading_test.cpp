// SPDX-License-Identifier: MIT
// Frame reading and the image buffer: how far the reader reads ahead and how
// it is woken, direct reading, the end of the stream in both modes, every way
// the reader ends releasing a waiting read, a read in flight during a seek,
// the buffer size, the still image stopping playback first, and releasing a
// system whose presentation thread keeps waiting for frames.
//
// Whether the reader has done all it was asked is read from its wake-up
// event: it waits there, and no wake-up is pending.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "fixture/EngineHarness.h"
#include "threading/ThreadingTestSupport.h"

namespace Tavrix {
namespace Player {
namespace Testing {
namespace {

using S = IPlayerControl;
using Indices = std::vector<long>;
using FramePtr = boost::intrusive_ptr<Tavrix::Proc::IDataVideo>;

// Script index of a frame; -1 for a null entry or a frame made alone.
long IndexOf(const FramePtr& frame) {
    const auto* scripted = dynamic_cast<const ScriptedFrame*>(frame.get());
    return scripted ? scripted->Index() : -1;
}

Indices Range(long from, long to) {
    Indices v;
    for (long i = from; i < to; ++i) v.push_back(i);
    return v;
}

Indices BufferedIndices(const PlayerCoreTestAccess& access) {
    Indices v;
    for (const FramePtr& entry : access.BufferedEntries()) v.push_back(IndexOf(entry));
    return v;
}

// The reader waits for a wake-up and none is pending: it has done everything
// it was asked to do, and does nothing more until woken again. The order of
// the two looks matters: a wake-up seen consumed, then the reader seen blocked,
// means it blocked again after serving that wake-up (the other order can see
// it blocked just before a pending wake-up reaches it).
bool ReaderIdle(PlayerCoreTestAccess& access) {
    PlayerEvent* wake = access.ReadEvent();
    return WaitUntil(
        [&] { return !PlayerEventProbe::Signalled(wake) && PlayerEventProbe::Waiters(wake) == 1; });
}

// A call run on its own thread. When it has not returned by destruction,
// unstick runs first (a failing test then ends instead of hanging in the join).
template <class T>
class Background {
public:
    Background(std::function<T()> call, std::function<void()> unstick)
        : m_unstick(std::move(unstick)), m_future(std::async(std::launch::async, std::move(call))) {}
    ~Background() {
        if (m_future.valid() && m_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) m_unstick();
    }
    bool Done() { return m_future.wait_for(kGuardTimeout) == std::future_status::ready; }
    T Get() { return m_future.get(); }

private:
    std::function<void()> m_unstick;  // declared first: the future's join runs before it goes
    std::future<T> m_future;
};

// A decoder that is slow after it has taken its frame: each read takes the
// next frame of the scripted stream, then waits at its own gate before
// handing it over. A frame waiting there was read before anything that
// happens meanwhile (a seek, a clearing). The reading thread calls ReadFrame,
// the test opens the gate; the other operations pass through to the stream.
class SlowDecoder final : public Tavrix::Proc::IStreamVideo {
public:
    static boost::intrusive_ptr<SlowDecoder> Create(boost::intrusive_ptr<ScriptedVideoStream> stream) {
        return boost::intrusive_ptr<SlowDecoder>(new SlowDecoder(std::move(stream)));
    }
    ReadGate& Handover() { return m_handover; }

    FramePtr ReadFrame() override {
        FramePtr frame = m_stream->ReadFrame();
        m_handover.Pass();
        return frame;
    }
    boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecVideo> GetFormatCodec() override {
        return m_stream->GetFormatCodec();
    }
    int64 GetDuration() override { return m_stream->GetDuration(); }
    int64 GetPosition() override { return m_stream->GetPosition(); }
    void Seek(int64 position, int64* reached) override { m_stream->Seek(position, reached); }
    void CompleteSeek() override { m_stream->CompleteSeek(); }

    TAVRIX_IMPLEMENT_REFCOUNT(SlowDecoder)

private:
    explicit SlowDecoder(boost::intrusive_ptr<ScriptedVideoStream> stream) : m_stream(std::move(stream)) {}
    ~SlowDecoder() override = default;

    const boost::intrusive_ptr<ScriptedVideoStream> m_stream;
    ReadGate m_handover;
    RefCountImpl m_refCount;
};

// An engine with a bound stream of 40 ms frames and the given buffer size.
class BufferTest : public ::testing::Test {
protected:
    void Bind(std::size_t frames, unsigned capacity) {
        h.BindRenderers();
        h.engine->SetBufferSize(capacity);
        video = ScriptedVideoStream::MakeUniform(frames, 40000);
        h.engine->SetStreamSync(video);
    }
    long Current() const { return IndexOf(h.engine->GetCurrentImage()); }
    // Releases whatever a failing test left blocked: the stream's reads, and
    // a retrieval waiting for a reader that is gone.
    void Unstick() {
        if (video) video->Gate().Open();
        h.access.StopReadThread();
        PlayerSetEvent(h.access.BufferEvent());
    }

    EngineHarness h;
    boost::intrusive_ptr<ScriptedVideoStream> video;
};

// --- reading ahead ------------------------------------------------------------------

class BufferFill : public BufferTest, public ::testing::WithParamInterface<unsigned> {};

// The reader fills the buffer to the top, is left alone while frames are
// taken from a buffer above its refill point (half the capacity), and is
// woken once it falls to it, when it fills it to the top again: one wake-up
// per refill, not one per frame taken.
TEST_P(BufferFill, ReaderFillsToTheCapacityAndRefillsOnlyAtTheRefillPoint) {
    const unsigned capacity = GetParam();
    Bind(100, capacity);
    // Bound, the reader waits for the first read.
    ASSERT_TRUE(ReaderIdle(h.access));
    EXPECT_EQ(video->Reads(), 0);

    ASSERT_TRUE(h.access.ReadImage());
    EXPECT_EQ(Current(), 0);
    EXPECT_EQ(h.access.NextFrameTime(), 40000);
    EXPECT_EQ(h.access.CurImageDuration(), 40000);
    EXPECT_FALSE(h.access.VideoEnded());
    ASSERT_TRUE(ReaderIdle(h.access));
    EXPECT_EQ(video->Reads(), long(capacity) + 1);
    EXPECT_EQ(BufferedIndices(h.access), Range(1, long(capacity) + 1));

    const long refill = long(capacity / 2);
    long buffered = long(capacity);
    std::uint64_t wakes = 0;
    const std::uint64_t wakesBefore = h.access.ReaderWakes();
    for (long taken = 1; taken <= 2 * long(capacity) + 1; ++taken) {
        SCOPED_TRACE(taken);
        ASSERT_TRUE(h.access.ReadImage());
        EXPECT_EQ(Current(), taken);
        EXPECT_EQ(h.access.NextFrameTime(), (taken + 1) * 40000);
        if (--buffered <= refill) {
            buffered = long(capacity);
            ++wakes;
        }
        ASSERT_TRUE(ReaderIdle(h.access));
        EXPECT_EQ(video->Reads(), taken + 1 + buffered);
        EXPECT_EQ(BufferedIndices(h.access), Range(taken + 1, taken + 1 + buffered));
        EXPECT_EQ(h.access.ReaderWakes() - wakesBefore, wakes);
    }
    // Ten frames: a refill every five frames taken; one: one per frame.
    EXPECT_EQ(wakes, capacity == 1 ? 3u : 4u);
}

// A wake-up that reaches the reader while the buffer is full (a waiting read
// used to send them on every turn) reads nothing: no frame is read only to be
// refused and lost to presentation.
TEST_P(BufferFill, WakeUpWithTheBufferFullReadsNothing) {
    const unsigned capacity = GetParam();
    Bind(100, capacity);
    ASSERT_TRUE(h.access.ReadImage());
    ASSERT_TRUE(ReaderIdle(h.access));
    const long reads = video->Reads();
    for (int stray = 0; stray < 3; ++stray) {
        PlayerSetEvent(h.access.ReadEvent());
        ASSERT_TRUE(ReaderIdle(h.access));  // consumed, and the reader waits again
    }
    EXPECT_EQ(video->Reads(), reads);
    EXPECT_EQ(BufferedIndices(h.access), Range(1, long(capacity) + 1));
    // Presentation goes on without a gap.
    Indices shown;
    for (unsigned i = 0; i < capacity + 3; ++i) {
        ASSERT_TRUE(h.access.ReadImage());
        shown.push_back(Current());
    }
    EXPECT_EQ(shown, Range(1, long(capacity) + 4));
}

INSTANTIATE_TEST_SUITE_P(TenAndOne, BufferFill, ::testing::Values(10u, 1u));

// A read that finds the buffer empty, after an earlier read took its last
// entry, asks the reader once and then blocks: it neither spins nor keeps
// waking the reader while a slow read is under way.
TEST_F(BufferTest, WaitingReadAsksTheReaderOnceAndBlocks) {
    Bind(100, 10);
    video->Gate().Close();
    video->Gate().Allow(1);
    ASSERT_TRUE(h.access.ReadImage());  // frame 0; the reader now waits at the gate to read frame 1
    ASSERT_EQ(Current(), 0);
    ASSERT_TRUE(video->Gate().WaitForBlocked(1));

    Background<bool> waiter([&] { return h.access.ReadImage(); }, [&] { Unstick(); });
    ASSERT_TRUE(PlayerEventProbe::AwaitWaiters(h.access.BufferEvent(), 1));
    EXPECT_FALSE(PlayerEventProbe::Signalled(h.access.BufferEvent()));
    // Exactly one wake-up was sent, and no further one while it waits.
    EXPECT_EQ(PlayerWaitForSingleObject(h.access.ReadEvent(), 0), PLAYER_WAIT_SIGNALLED);
    EXPECT_EQ(PlayerWaitForSingleObject(h.access.ReadEvent(), 0), PLAYER_WAIT_TIMEOUT);
    EXPECT_EQ(PlayerEventProbe::Waiters(h.access.BufferEvent()), 1u);

    video->Gate().Allow(1);
    ASSERT_TRUE(waiter.Done());
    EXPECT_TRUE(waiter.Get());
    EXPECT_EQ(Current(), 1);
    ASSERT_TRUE(video->Gate().WaitForBlocked(1));  // refilling: frame 2 waits at the gate
    EXPECT_EQ(video->Reads(), 2);
    video->Gate().Open();
}

// --- the end of the stream ------------------------------------------------------------

TEST_F(BufferTest, BufferedReadAtTheEndGivesANullEntryAndKeepsTheLastFrame) {
    Bind(3, 4);
    for (long i = 0; i < 3; ++i) {
        ASSERT_TRUE(h.access.ReadImage());
        ASSERT_EQ(Current(), i);
    }
    // The reader filled the rest with null entries. It was woken when the
    // second frame was taken (the refill point) and fills to the top: three
    // ends when it was done before the last frame was taken, four when it
    // was still filling then.
    ASSERT_TRUE(ReaderIdle(h.access));
    const Indices ends = BufferedIndices(h.access);
    EXPECT_TRUE(ends == Indices(3, -1) || ends == Indices(4, -1)) << ends.size() << " entries";
    EXPECT_TRUE(h.access.ReadImage());  // a null entry still counts as an entry taken
    EXPECT_TRUE(h.access.VideoEnded());
    EXPECT_EQ(h.access.NextFrameTime(), NoTime);
    EXPECT_EQ(Current(), 2);
    EXPECT_EQ(h.access.CurImageDuration(), 40000);

    // Taking a null entry out does not wake the reader.
    ASSERT_TRUE(ReaderIdle(h.access));
    EXPECT_EQ(BufferedIndices(h.access), Indices(ends.size() - 1, -1));
    const long reads = video->Reads();
    EXPECT_EQ(reads, 3 + long(ends.size()));  // 3 frames and the ends stored
    FramePtr entry;
    for (std::size_t i = 0; i + 1 < ends.size(); ++i) {
        ASSERT_TRUE(h.access.RetrieveBufferedImage(entry, false));
        EXPECT_EQ(entry, nullptr);
    }
    EXPECT_FALSE(h.access.RetrieveBufferedImage(entry, false));
    ASSERT_TRUE(ReaderIdle(h.access));
    EXPECT_EQ(video->Reads(), reads);

    // A waiting read on the emptied buffer does wake it.
    EXPECT_TRUE(h.access.ReadImage());
    EXPECT_TRUE(h.access.VideoEnded());
    EXPECT_EQ(Current(), 2);
    ASSERT_TRUE(ReaderIdle(h.access));
    const Indices left = BufferedIndices(h.access);
    EXPECT_TRUE(left == Indices(3, -1) || left == Indices(4, -1));
    EXPECT_EQ(video->Reads(), reads + long(left.size()) + 1);  // every read was stored
}

TEST_F(BufferTest, DirectModeReadsEachFrameFromTheStreamAndReportsItsPosition) {
    struct Case {
        PositionReport report;
        int64 positionAtEnd;
    };
    for (const Case& c : {Case{PositionReport::Normal, 120000}, Case{PositionReport::NoTimeAtEnd, NoTime}}) {
        SCOPED_TRACE(c.positionAtEnd);
        EngineHarness e;
        e.BindRenderers();
        e.engine->SetBufferSize(0);
        auto stream = ScriptedVideoStream::MakeUniform(3, 40000);
        stream->SetPositionReport(c.report);
        e.engine->SetStreamSync(stream);
        EXPECT_FALSE(e.access.HasReadThread());
        for (long i = 0; i < 2; ++i) {
            ASSERT_TRUE(e.access.ReadImage());
            EXPECT_EQ(stream->Reads(), i + 1);
            EXPECT_EQ(IndexOf(e.engine->GetCurrentImage()), i);
            EXPECT_EQ(e.access.NextFrameTime(), (i + 1) * 40000);
        }
        ASSERT_TRUE(e.access.ReadImage());
        EXPECT_EQ(e.access.NextFrameTime(), c.positionAtEnd);

        EXPECT_FALSE(e.access.ReadImage());
        EXPECT_TRUE(e.access.VideoEnded());
        EXPECT_EQ(e.access.NextFrameTime(), c.positionAtEnd);
        EXPECT_EQ(IndexOf(e.engine->GetCurrentImage()), 2);
        EXPECT_EQ(stream->Reads(), 4);

        // A buffer size given later starts no reader: a buffered read finds
        // nothing and returns at once.
        e.engine->SetBufferSize(5);
        EXPECT_EQ(e.engine->GetCurrentImage(), nullptr);
        EXPECT_FALSE(e.access.ReadImage());
        EXPECT_TRUE(e.access.VideoEnded());
        EXPECT_EQ(e.access.NextFrameTime(), NoTime);
        EXPECT_FALSE(e.access.HasReadThread());
        EXPECT_EQ(stream->Reads(), 4);
    }
}

// --- every end of the reader releases a waiting read ---------------------------------

TEST_F(BufferTest, StopReadThreadReleasesAWaitingRead) {
    // Asked to stop before its first wake-up, the reader leaves a null entry
    // for the read that wakes it.
    Bind(100, 10);
    ASSERT_TRUE(ReaderIdle(h.access));
    h.access.RaiseReaderStopFlag();
    EXPECT_TRUE(h.access.ReadImage());
    EXPECT_TRUE(h.access.VideoEnded());
    EXPECT_EQ(h.access.NextFrameTime(), NoTime);
    EXPECT_EQ(video->Reads(), 0);
    ASSERT_TRUE(WaitUntil([&] { return !h.access.ReadThreadRunning(); }));
    h.access.StopReadThread();
    EXPECT_FALSE(h.access.HasReadThread());

    // Stopped while a read waits for a frame the stream is slow to give: the
    // read gets that frame, the stop completes, and the next read returns at once.
    auto slow = ScriptedVideoStream::MakeUniform(100, 40000);
    slow->Gate().Close();
    h.engine->SetStreamSync(slow);
    video = slow;
    Background<bool> waiter([&] { return h.access.ReadImage(); }, [&] { Unstick(); });
    ASSERT_TRUE(slow->Gate().WaitForBlocked(1));
    ASSERT_TRUE(PlayerEventProbe::AwaitWaiters(h.access.BufferEvent(), 1));
    Background<bool> stopper(
        [&] {
            h.access.StopReadThread();
            return true;
        },
        [&] { slow->Gate().Open(); });
    slow->Gate().Open();
    ASSERT_TRUE(waiter.Done());
    ASSERT_TRUE(stopper.Done());
    EXPECT_TRUE(waiter.Get());
    EXPECT_EQ(Current(), 0);
    EXPECT_FALSE(h.access.HasReadThread());
    h.access.ClearImageBuffer();  // whatever the reader stored before it saw the stop
    EXPECT_FALSE(h.access.ReadImage());
    EXPECT_TRUE(h.access.VideoEnded());
}

// The reader ends on its stop flag right after storing a frame, and a second
// read was waiting too: the one that does not get the frame must not wait for
// ever (releasing a player system during playback hung in this join).
TEST_F(BufferTest, ReaderEndingOnItsStopFlagReleasesTheReadLeftWithoutAFrame) {
    Bind(100, 10);
    video->Gate().Close();
    auto retrieve = [&] {
        FramePtr frame;
        const bool got = h.access.RetrieveBufferedImage(frame, true);
        return got ? IndexOf(frame) : -2;  // -2: nothing taken
    };
    Background<long> first(retrieve, [&] { Unstick(); });
    Background<long> second(retrieve, [&] { Unstick(); });
    ASSERT_TRUE(PlayerEventProbe::AwaitWaiters(h.access.BufferEvent(), 2));
    ASSERT_TRUE(video->Gate().WaitForBlocked(1));

    h.access.RaiseReaderStopFlag();
    video->Gate().Allow(1);  // frame 0 is stored, then the reader sees its flag
    ASSERT_TRUE(first.Done());
    ASSERT_TRUE(second.Done());
    const long a = first.Get(), b = second.Get();
    EXPECT_TRUE((a == 0 && b == -2) || (a == -2 && b == 0)) << a << " " << b;
    EXPECT_FALSE(h.access.ReadThreadRunning());
    EXPECT_EQ(video->Reads(), 1);

    EXPECT_FALSE(h.access.ReadImage());
    EXPECT_TRUE(h.access.VideoEnded());
    video->Gate().Open();
}

class BufferRaise : public BufferTest, public ::testing::WithParamInterface<FaultKind> {};

TEST_P(BufferRaise, RaisingStreamEndsTheReaderAndReleasesTheWaitingRead) {
    const FaultKind kind = GetParam();
    // What was stored before the fault stays (an end mark may follow it).
    Bind(100, 10);
    video->FailAt(StreamOp::Read, 4, kind);
    ASSERT_TRUE(h.access.ReadImage());
    ASSERT_TRUE(WaitUntil([&] { return !h.access.ReadThreadRunning(); }));
    EXPECT_TRUE(h.access.HasReadThread());  // the handle stays until the reader is stopped
    const Indices stored = BufferedIndices(h.access);
    EXPECT_TRUE(stored == (Indices{1, 2}) || stored == (Indices{1, 2, -1})) << ::testing::PrintToString(stored);
    EXPECT_TRUE(h.access.ReadImage());
    EXPECT_TRUE(h.access.ReadImage());
    EXPECT_EQ(Current(), 2);
    EXPECT_FALSE(h.access.VideoEnded());
    h.access.ReadImage();  // the end mark, or nothing: the video has ended either way
    EXPECT_TRUE(h.access.VideoEnded());
    EXPECT_FALSE(h.access.ReadImage());  // no reader left to wait for
    EXPECT_TRUE(h.access.VideoEnded());
    EXPECT_EQ(Current(), 2);

    // The fault comes while a read waits for the reader; a new binding then
    // brings a new reader.
    auto faulty = ScriptedVideoStream::MakeUniform(100, 40000);
    faulty->Gate().Close();
    h.engine->SetStreamSync(faulty);
    video = faulty;
    EXPECT_TRUE(h.access.ReadThreadRunning());
    Background<bool> waiter([&] { return h.access.ReadImage(); }, [&] { Unstick(); });
    ASSERT_TRUE(faulty->Gate().WaitForBlocked(1));
    faulty->Fail(StreamOp::Read, kind);
    faulty->Gate().Open();
    ASSERT_TRUE(waiter.Done());
    EXPECT_TRUE(h.access.VideoEnded());
    EXPECT_EQ(h.engine->GetCurrentImage(), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return !h.access.ReadThreadRunning(); }));

    video = ScriptedVideoStream::MakeUniform(10, 40000);
    h.engine->SetStreamSync(video);
    ASSERT_TRUE(h.access.ReadImage());
    EXPECT_EQ(Current(), 0);
    EXPECT_EQ(faulty->GetRefCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(EngineAndForeignExceptions, BufferRaise,
                         ::testing::Values(FaultKind::TavrixException, FaultKind::StdException));

// --- clearing ------------------------------------------------------------------------

// A seek while the reader is in the middle of a read: the frame being read
// belongs to before the seek and is never shown after it.
TEST_F(BufferTest, FrameInFlightDuringASeekIsNeverShownAfterIt) {
    h.BindRenderers();
    video = ScriptedVideoStream::MakeUniform(100, 40000);
    boost::intrusive_ptr<SlowDecoder> decoder = SlowDecoder::Create(video);
    h.engine->SetStreamSync(decoder);
    ReadGate& handover = decoder->Handover();
    handover.Close();
    handover.Allow(3);
    ASSERT_TRUE(h.access.ReadImage());
    ASSERT_TRUE(handover.WaitForBlocked(1));  // frames 1 and 2 stored, frame 3 taken and in flight
    ASSERT_EQ(video->Reads(), 4);
    h.video->Clear();

    Background<bool> seek([&] { return h.engine->SetPositionSync(2000000); },
                          [&] {
                              handover.Open();
                              Unstick();
                          });
    // Give a seek that does not wait for the read in flight the chance to finish first.
    (void)video->WaitForCalls(StreamOp::Seek, 1, std::chrono::milliseconds(50));
    handover.Open();
    ASSERT_TRUE(seek.Done());
    EXPECT_TRUE(seek.Get());
    EXPECT_EQ(Current(), 50);
    EXPECT_EQ(h.video->RenderedIndices(), Indices{50});
    Indices next;
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(h.access.ReadImage());
        next.push_back(Current());
    }
    EXPECT_EQ(next, Range(51, 63));
}

// --- the buffer size ------------------------------------------------------------------

TEST_F(BufferTest, SameSizeKeepsTheBufferAnotherSizeDiscardsIt) {
    Bind(100, 10);
    ASSERT_TRUE(h.access.ReadImage());
    ASSERT_TRUE(ReaderIdle(h.access));
    const FramePtr current = h.engine->GetCurrentImage();

    h.engine->SetBufferSize(10);
    EXPECT_EQ(h.engine->GetCurrentImage(), current);
    EXPECT_EQ(BufferedIndices(h.access), Range(1, 11));
    ASSERT_TRUE(ReaderIdle(h.access));
    EXPECT_EQ(video->Reads(), 11);

    // Frames 1 to 10 are lost to presentation; it goes on after them, and the
    // reader keeps to the new capacity.
    h.engine->SetBufferSize(4);
    EXPECT_EQ(h.engine->GetBufferSize(), 4u);
    EXPECT_EQ(h.engine->GetCurrentImage(), nullptr);
    Indices shown;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(h.access.ReadImage());
        shown.push_back(Current());
    }
    EXPECT_EQ(shown, Range(11, 21));
    ASSERT_TRUE(ReaderIdle(h.access));
    // Taken faster than read, the buffer ends somewhere above its refill
    // point (2) and never above the new capacity, with no frame missing.
    const long buffered = long(h.access.BufferedCount());
    EXPECT_GT(buffered, 2);
    EXPECT_LE(buffered, 4);
    EXPECT_EQ(BufferedIndices(h.access), Range(21, 21 + buffered));
}

// Switching to direct reading right after the reader filled the buffer: the
// buffered frames are discarded, the reader reads nothing after the switch,
// and direct reading goes on with the next frame of the stream. The reader
// used to refill under the old size now and then (a race), storing a frame
// that direct reading never takes; many rounds are played to catch that.
TEST_F(BufferTest, SwitchToDirectReadingLosesNoFrame) {
    Bind(100000, 10);
    for (int round = 0; round < 2000; ++round) {
        SCOPED_TRACE(round);
        h.engine->SetBufferSize(10);
        ASSERT_TRUE(h.access.ReadImage());
        // The size changes just as the reader has stored its last frame.
        ASSERT_TRUE(WaitUntil([&] { return h.access.BufferedCount() == 10; }));
        h.engine->SetBufferSize(0);
        ASSERT_TRUE(ReaderIdle(h.access));
        ASSERT_EQ(h.access.BufferedCount(), 0u);
        const long next = video->Reads();
        ASSERT_TRUE(h.access.ReadImage());
        ASSERT_EQ(Current(), next);
    }
}

// --- the still image ------------------------------------------------------------------

// The stop comes first: a presentation pass waiting in ReadImage holds the
// image lock, and the still image must not wait for that lock before
// stopping the thread whose pass holds it.
TEST_F(BufferTest, StillImageStopsAPassWaitingForAFrameFirst) {
    Bind(100, 10);
    video->Gate().Close();
    h.engine->StartSync();
    ASSERT_EQ(h.engine->GetStatus(), S::Playing);
    ASSERT_TRUE(video->Gate().WaitForBlocked(1));
    ASSERT_TRUE(PlayerEventProbe::AwaitWaiters(h.access.BufferEvent(), 1));  // the presentation thread

    h.observer.Mark();
    boost::intrusive_ptr<ScriptedFrame> still = ScriptedFrame::Make(0, 40000, 7);
    Background<bool> setter(
        [&] {
            h.engine->SetImageSync(still);
            return true;
        },
        [&] { video->Gate().Open(); });
    ASSERT_TRUE(h.observer.WaitForStatus(S::Stopping));
    video->Gate().Open();  // the pass gets its frame and the thread ends
    ASSERT_TRUE(setter.Done());
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Stopping, S::Stopped}));
    EXPECT_FALSE(h.access.HasVideoThread());
    EXPECT_EQ(h.engine->GetVideoStream(), nullptr);
    EXPECT_EQ(h.engine->GetCurrentImage(), still);
    EXPECT_EQ(h.video->LastRender().frame, still.get());
    EXPECT_TRUE(h.access.HasReadThread());  // left in place, reading from no stream
}

TEST(BufferStill, StillImageStopsAPausedOrStartingPlaybackToo) {
    enum Phase { Paused, Starting };
    for (Phase phase : {Paused, Starting}) {
        SCOPED_TRACE(phase == Paused ? "paused" : "starting");
        EngineHarness h;
        h.BindRenderers(true);
        h.audio->SetInitializeResult(phase == Starting);  // Starting lasts until ReadyForUse
        h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(100, 40000),
                                 ScriptedAudioStream::MakeUniform(100, 40000));
        h.engine->StartSync();
        if (phase == Paused) {
            ASSERT_EQ(h.engine->GetStatus(), S::Playing);
            h.engine->StopSync();
            ASSERT_TRUE(h.access.Paused());
        } else {
            ASSERT_EQ(h.engine->GetStatus(), S::Starting);
        }
        ASSERT_TRUE(h.access.HasVideoThread());
        h.observer.Mark();
        h.audio->ClearCalls();

        boost::intrusive_ptr<ScriptedFrame> still = ScriptedFrame::Make(0, 40000, 7);
        h.engine->SetImageSync(still);
        // No presentation thread survives to draw buffered frames over the image.
        EXPECT_FALSE(h.access.HasVideoThread());
        EXPECT_FALSE(h.access.Paused());
        EXPECT_EQ(h.engine->GetVideoStream(), nullptr);
        EXPECT_EQ(h.engine->GetAudioStream(), nullptr);
        EXPECT_EQ(h.video->LastRender().frame, still.get());
        if (phase == Paused) {
            EXPECT_EQ(h.observer.Statuses(), StatusList{});  // a paused stop publishes nothing
            EXPECT_EQ(h.audio->Calls(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Stopping, S::Stopped}));
            EXPECT_EQ(h.audio->Calls(), std::vector<std::string>{"StopPlayback"});
        }
    }
}

// --- releasing a playing system --------------------------------------------------------

// With one frame of buffer and a frame due every 2 ms, the presentation thread
// is forever waiting for the reader: releasing the system stops the reader
// first, and the wait it leaves behind must end.
TEST(BufferRelease, ReleasingASystemWhosePresentationWaitsForFramesNeverHangs) {
    LiveSnapshot live;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        RecordingObserver observer;
        boost::intrusive_ptr<RecordingVideoRenderer> renderer = RecordingVideoRenderer::Create();
        boost::intrusive_ptr<IPlayerSystem> system = CreateRTPlayerSystem();
        system->GetEventSender().Subscribe(&observer);
        {
            boost::intrusive_ptr<IPlayerCore> core = system->GetPlayerCore();
            boost::intrusive_ptr<IPlayerControl> control = system->GetPlayerControl();
            core->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(renderer));
            core->SetBufferSize(1);
            core->SetStream(ScriptedVideoStream::MakeUniform(100000, 2000));
            control->Start();
            ASSERT_TRUE(observer.WaitForStatus(S::Playing));
            ASSERT_TRUE(renderer->WaitForRenders(3));
        }
        system.reset();
        EXPECT_EQ(observer.LastStatus(), S::Stopped);
    }
    EXPECT_EQ(live.Leaks(), "");
}

}  // namespace
}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
