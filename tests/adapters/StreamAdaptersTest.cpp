// SPDX-License-Identifier: MIT
// Stream adapters over small local fake streams: the kept format values, the
// clamped one-call seek and how it reports failures, frame skipping,
// forwarding, and the references the adapters hold.
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/Adapters/StreamAdapters.h"
#include "Engine/Errors/PlayerException.h"

namespace Tavrix {
namespace Player {
namespace {

using Tavrix::NoTime;
using Tavrix::Conf::FormatCodecAudio;
using Tavrix::Conf::FormatCodecVideo;
using Tavrix::Conf::SampleInfo;
using Tavrix::Proc::IDataAudio;
using Tavrix::Proc::IDataVideo;
using Tavrix::Proc::IStreamAudio;
using Tavrix::Proc::IStreamVideo;

constexpr int64 kMax = std::numeric_limits<int64>::max();
// The same value as NoTime, so the cases that use kMin exercise NoTime as well.
constexpr int64 kMin = std::numeric_limits<int64>::min();

// What a scripted step throws. The two kinds are kept apart because an adapter's Seek answers
// false for an engine exception but lets another type through to its caller.
enum class Raise { Nothing, EngineException, OtherException };

void RaiseIf(Raise what) {
    if (what == Raise::EngineException) throw Tavrix::Proc::ProcException();
    if (what == Raise::OtherException) throw std::runtime_error("not an engine exception");
}

// Counts itself in a counter owned by the stream that made it, so a test can see whether a frame
// was released. The counter is held by reference: the stream must outlive its frames.
class FakeFrame final : public IDataVideo {
public:
    explicit FakeFrame(int& live) : m_live(live) { ++m_live; }
    int64 GetDuration() const override { return 40000; }
    int64 GetTime() const override { return 0; }
    TAVRIX_IMPLEMENT_REFCOUNT(FakeFrame)

private:
    ~FakeFrame() override { --m_live; }
    int& m_live;
    RefCountImpl m_refCount;
};

// Keeps the default accessors of IDataAudio, since the tests check only whether a block came back,
// not what it contains.
class FakeBlock final : public IDataAudio {
public:
    TAVRIX_IMPLEMENT_REFCOUNT(FakeBlock)

private:
    ~FakeBlock() override = default;
    RefCountImpl m_refCount;
};

// What both fake streams share: a duration, a position that Seek moves, and
// scripted raises. Single-threaded.
struct StreamScript {
    // Ten seconds in microseconds, far beyond the targets 5000 and 6000 of the failure cases, so
    // those seeks are not clamped.
    int64 duration = 10000000;
    int64 position = 0;
    Raise durationRaises = Raise::Nothing;
    Raise seekRaises = Raise::Nothing;
    Raise completeRaises = Raise::Nothing;
    Raise formatRaises = Raise::Nothing;
    std::vector<int64> seekTargets;
    int completeCalls = 0;
    int formatCalls = 0;
    // Stays false once one Seek has passed a null pointer or a non-zero value; later correct calls
    // do not restore it.
    bool reachedWasZero = true;
    // Not owned; may be null. The stream's destructor sets the target to true, so the target must
    // still exist when the last reference goes.
    bool* destroyed = nullptr;

    int64 Duration() {
        RaiseIf(durationRaises);
        return duration;
    }
    void DoSeek(int64 target, int64* reached) {
        // Recorded before the possible raise, while position changes only after it: a failing Seek
        // therefore leaves a trace in seekTargets but does not move the stream.
        seekTargets.push_back(target);
        reachedWasZero = reachedWasZero && reached != nullptr && *reached == 0;
        RaiseIf(seekRaises);
        position = target;
    }
    void DoComplete() {
        // Counted before the possible raise, so a CompleteSeek that fails still counts as called.
        ++completeCalls;
        RaiseIf(completeRaises);
    }
};

class FakeVideoStream final : public IStreamVideo {
public:
    StreamScript script;
    // Null unless a test sets it, which is how a stream without a format is presented.
    boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecVideo> format;
    int framesLeft = 0;
    int reads = 0;
    int liveFrames = 0;

    int64 GetDuration() override { return script.Duration(); }
    int64 GetPosition() override { return script.position; }
    void Seek(int64 position, int64* reached) override { script.DoSeek(position, reached); }
    void CompleteSeek() override { script.DoComplete(); }
    boost::intrusive_ptr<IDataVideo> ReadFrame() override {
        // Counts calls, not frames, so reads that return null are included: with 2 frames left,
        // three calls give reads == 3.
        ++reads;
        if (framesLeft == 0) return nullptr;
        --framesLeft;
        return new FakeFrame(liveFrames);
    }
    boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecVideo> GetFormatCodec() override {
        // Counted even when the query raises. The tests use it to show that the adapter asks for
        // the format once.
        ++script.formatCalls;
        RaiseIf(script.formatRaises);
        return format;
    }
    TAVRIX_IMPLEMENT_REFCOUNT(FakeVideoStream)

private:
    // Private, so the stream can only live on the heap and die through Release, as a counted
    // object must.
    ~FakeVideoStream() override {
        if (script.destroyed) *script.destroyed = true;
    }
    RefCountImpl m_refCount;
};

class FakeAudioStream final : public IStreamAudio {
public:
    StreamScript script;
    boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecAudio> format;
    std::vector<int> readFlags;

    int64 GetDuration() override { return script.Duration(); }
    int64 GetPosition() override { return script.position; }
    void Seek(int64 position, int64* reached) override { script.DoSeek(position, reached); }
    void CompleteSeek() override { script.DoComplete(); }
    boost::intrusive_ptr<IDataAudio> ReadData(int flags) override {
        readFlags.push_back(flags);
        // The flag was stored just above, so the size is 1 on the first call only: one block, then
        // null for every later read.
        return readFlags.size() == 1 ? new FakeBlock : nullptr;
    }
    boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecAudio> GetFormatCodec() override {
        ++script.formatCalls;
        RaiseIf(script.formatRaises);
        return format;
    }
    TAVRIX_IMPLEMENT_REFCOUNT(FakeAudioStream)

private:
    ~FakeAudioStream() override {
        if (script.destroyed) *script.destroyed = true;
    }
    RefCountImpl m_refCount;
};

// The format must be set before an adapter is created over the stream, because the adapter takes
// its values at creation.
boost::intrusive_ptr<FakeVideoStream> VideoWithFormat(unsigned w, unsigned h, boost::rational<int64> rate) {
    boost::intrusive_ptr<FakeVideoStream> s(new FakeVideoStream);
    s->format = new FormatCodecVideo(w, h, rate);
    return s;
}

boost::intrusive_ptr<FakeAudioStream> AudioWithFormat(const SampleInfo& info) {
    boost::intrusive_ptr<FakeAudioStream> s(new FakeAudioStream);
    s->format = new FormatCodecAudio(info);
    return s;
}

// A rational as stored, bypassing its normalisation: the only way to present
// a zero or negative denominator, which boost::rational itself never keeps.
boost::rational<int64> RawRational(int64 numerator, int64 denominator) {
    // Both checks guard the memcpy below: a byte copy is defined only for a trivially copyable
    // type, and the two values must fill the object exactly, without padding or further members.
    // They are laid down numerator first.
    static_assert(std::is_trivially_copyable<boost::rational<int64>>::value, "");
    static_assert(sizeof(boost::rational<int64>) == 2 * sizeof(int64), "");
    const int64 raw[2] = {numerator, denominator};
    boost::rational<int64> r;
    std::memcpy(static_cast<void*>(&r), raw, sizeof r);
    return r;
}

// A video stream may answer null for its format; the adapter must still be created and report
// zeros instead of dereferencing it.
TEST(VideoStreamAdapterTest, StreamWithoutFormatGivesZeroSizeAndRate) {
    boost::intrusive_ptr<FakeVideoStream> stream(new FakeVideoStream);
    auto adapter = CreatePlayerVideoStream(stream);
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->GetWidth(), 0u);
    EXPECT_EQ(adapter->GetHeight(), 0u);
    EXPECT_EQ(adapter->GetFrameRate(), 0.0);
}

TEST(VideoStreamAdapterTest, FrameRateIsTheQuotientOfAUsableRational) {
    struct Case {
        boost::rational<int64> rate;
        double expected;
    };
    const Case cases[] = {
        {boost::rational<int64>(30000, 1001), 29.97002997002997},
        {boost::rational<int64>(25, 1), 25.0},
        {boost::rational<int64>(0, 1), 0.0},
        // Normalised to -30000/1001: a negative rate is no usable rate.
        {boost::rational<int64>(30000, -1001), 0.0},
        {RawRational(30, 0), 0.0},
        {RawRational(30000, -1001), 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate.numerator()) + "/" + std::to_string(c.rate.denominator()));
        auto stream = VideoWithFormat(1920, 1080, c.rate);
        auto adapter = CreatePlayerVideoStream(stream);
        // An exact comparison of doubles: the literal 29.97002997002997 rounds to the same double
        // as 30000.0 / 1001, so no tolerance is needed.
        EXPECT_EQ(adapter->GetFrameRate(), c.expected);
        EXPECT_EQ(adapter->GetWidth(), 1920u);
        EXPECT_EQ(adapter->GetHeight(), 1080u);
    }
}

TEST(VideoStreamAdapterTest, FormatIsReadOnceAndKept) {
    auto stream = VideoWithFormat(640, 480, boost::rational<int64>(25, 1));
    auto adapter = CreatePlayerVideoStream(stream);
    // Swapped after creation: an adapter that asked the stream again would now report 1 x 1 at
    // rate 1.
    stream->format = new FormatCodecVideo(1, 1, boost::rational<int64>(1, 1));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(adapter->GetWidth(), 640u);
        EXPECT_EQ(adapter->GetHeight(), 480u);
        EXPECT_EQ(adapter->GetFrameRate(), 25.0);
    }
    // The one call was made at creation; the nine getter calls in the loop added none.
    EXPECT_EQ(stream->script.formatCalls, 1);
}

// The same seek cases for both adapters, each over its own stream.
struct SeekCase {
    int64 duration;
    int64 position;
    int64 expectedTarget;
};
// The rule behind the table: when duration is above 0 and position >= duration, the target is
// duration - 1000; otherwise position passes unchanged. There is no floor at zero, so duration 1
// with position 1 gives 1 - 1000 = -999. NoTime as a position is the smallest int64, hence below
// any known duration, and passes.
const SeekCase kSeekCases[] = {
    {10000000, 10000000, 9999000},   // at the end
    {10000000, 10000001, 9999000},   // past it
    {10000000, kMax, 9999000},
    {10000000, 9999999, 9999999},    // just before: unchanged
    {10000000, 0, 0},
    {10000000, -5000, -5000},        // negative positions pass
    {10000000, NoTime, NoTime},
    {1000, 1000, 0},
    {1, 1, -999},
    // An unknown length clamps nothing.
    {0, 0, 0},
    {0, 5000, 5000},
    {0, -1, -1},
    {NoTime, 0, 0},
    {NoTime, kMax, kMax},
    {NoTime, NoTime, NoTime},
    {-1000, 0, 0},
    {-1000, -2000, -2000},
};

// The template arguments are spelled out by the callers because a lambda does not deduce a
// std::function parameter. The order here is Adapter, Stream; ExpectSeekFailures and
// ExpectReferences take Stream first.
template <class Adapter, class Stream>
void ExpectSeekCases(const std::function<boost::intrusive_ptr<Stream>()>& makeStream,
                     Adapter (*create)(boost::intrusive_ptr<Stream>)) {
    for (const SeekCase& c : kSeekCases) {
        SCOPED_TRACE("duration " + std::to_string(c.duration) + " position " + std::to_string(c.position));
        // A new stream for each case, so that seekTargets and completeCalls hold the effects of
        // this one Seek alone.
        auto stream = makeStream();
        stream->script.duration = c.duration;
        auto adapter = create(stream);
        EXPECT_TRUE(adapter->Seek(c.position));
        EXPECT_EQ(stream->script.seekTargets, (std::vector<int64>{c.expectedTarget}));
        EXPECT_TRUE(stream->script.reachedWasZero);
        EXPECT_EQ(stream->script.completeCalls, 1);
        // The fake moves to whatever target it was given, so the adapter reports the clamped
        // position, not the requested one.
        EXPECT_EQ(adapter->GetPosition(), c.expectedTarget);
    }
}

// Gives the templates a function whose parameter is exactly the fake's handle type, as their
// function pointer requires; conversion to the type the factory accepts happens in the call.
boost::intrusive_ptr<IPlayerVideoStream> CreateVideo(boost::intrusive_ptr<FakeVideoStream> s) {
    return CreatePlayerVideoStream(s);
}
boost::intrusive_ptr<IPlayerAudioStream> CreateAudio(boost::intrusive_ptr<FakeAudioStream> s) {
    return CreatePlayerAudioStream(s);
}

TEST(StreamAdapterSeekTest, SeekAtOrPastAKnownDurationStopsOneMillisecondBeforeTheEnd) {
    ExpectSeekCases<boost::intrusive_ptr<IPlayerVideoStream>, FakeVideoStream>(
        [] { return boost::intrusive_ptr<FakeVideoStream>(new FakeVideoStream); }, &CreateVideo);
    ExpectSeekCases<boost::intrusive_ptr<IPlayerAudioStream>, FakeAudioStream>(
        [] { return AudioWithFormat(SampleInfo()); }, &CreateAudio);
}

TEST(StreamAdapterSeekTest, ClampSeekTargetMatchesTheAdapters) {
    // Position comes first here, duration second: the reverse of the field order in SeekCase.
    for (const SeekCase& c : kSeekCases) EXPECT_EQ(ClampSeekTarget(c.position, c.duration), c.expectedTarget);
    // A duration of kMin is not positive, so nothing is subtracted; kMin - 1000 would overflow.
    EXPECT_EQ(ClampSeekTarget(kMin, kMin), kMin);
    EXPECT_EQ(ClampSeekTarget(kMax, kMax), kMax - 1000);
}

// Which step raised, and where the stream is left.
struct FailureCase {
    const char* name;
    // A pointer to the member of StreamScript that this case arms, so one loop can make a
    // different step raise each time.
    Raise StreamScript::*step;
    bool seekReached;     // the stream's Seek was called
    bool completeReached;  // CompleteSeek was called
    int64 positionAfter;
};
// The rows follow the order in which Seek works: ask the duration, call the stream's Seek, then
// CompleteSeek. A raise stops the later steps. 777 is the starting position, so it shows that the
// stream did not move.
const FailureCase kFailures[] = {
    {"duration", &StreamScript::durationRaises, false, false, 777},
    {"seek", &StreamScript::seekRaises, true, false, 777},
    // The stream stays where its Seek put it: nothing is undone.
    {"complete", &StreamScript::completeRaises, true, true, 5000},
};

template <class Stream, class Adapter>
void ExpectSeekFailures(const std::function<boost::intrusive_ptr<Stream>()>& makeStream,
                        Adapter (*create)(boost::intrusive_ptr<Stream>)) {
    for (const FailureCase& f : kFailures) {
        SCOPED_TRACE(f.name);
        auto stream = makeStream();
        stream->script.position = 777;
        // Created while nothing raises; the step is armed only afterwards, so the exception can
        // come from Seek alone.
        auto adapter = create(stream);
        stream->script.*f.step = Raise::EngineException;
        EXPECT_FALSE(adapter->Seek(5000));
        EXPECT_EQ(stream->script.seekTargets.size(), f.seekReached ? 1u : 0u);
        // The counters add up over the three seeks of a case, so they are checked here, before the
        // next two.
        EXPECT_EQ(stream->script.completeCalls, f.completeReached ? 1 : 0);
        EXPECT_EQ(adapter->GetPosition(), f.positionAfter);

        // Other exception types are not the adapter's to swallow.
        stream->script.*f.step = Raise::OtherException;
        EXPECT_THROW(adapter->Seek(5000), std::runtime_error);

        // The adapter is still usable once the stream behaves.
        stream->script.*f.step = Raise::Nothing;
        // A target other than 5000, because the "complete" case has already left the stream at
        // 5000; only 6000 proves that this seek moved it.
        EXPECT_TRUE(adapter->Seek(6000));
        EXPECT_EQ(adapter->GetPosition(), 6000);
    }
}

TEST(StreamAdapterSeekTest, EngineExceptionFromTheStreamMakesSeekAnswerFalse) {
    ExpectSeekFailures<FakeVideoStream, boost::intrusive_ptr<IPlayerVideoStream>>(
        [] { return boost::intrusive_ptr<FakeVideoStream>(new FakeVideoStream); }, &CreateVideo);
    ExpectSeekFailures<FakeAudioStream, boost::intrusive_ptr<IPlayerAudioStream>>(
        [] { return AudioWithFormat(SampleInfo()); }, &CreateAudio);
}

// The answer depends on the last read alone. With 2 frames left and a count of 3, the reads give
// frame, frame, null: the result is false although two frames were skipped. A count of 0 reads
// nothing and is also false.
TEST(VideoStreamAdapterTest, SkipFramesReadsCountTimesAndReportsTheLastRead) {
    struct Case {
        int framesLeft;
        uint32 count;
        bool expected;
        int reads;
    };
    const Case cases[] = {
        {5, 0, false, 0},
        {0, 0, false, 0},
        {2, 3, false, 3},  // does not stop early at the null frame
        {2, 2, true, 2},
        {5, 1, true, 1},
        {0, 2, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.framesLeft) + " left, skip " + std::to_string(c.count));
        boost::intrusive_ptr<FakeVideoStream> stream(new FakeVideoStream);
        stream->framesLeft = c.framesLeft;
        auto adapter = CreatePlayerVideoStream(stream);
        EXPECT_EQ(adapter->SkipFrames(c.count), c.expected);
        EXPECT_EQ(stream->reads, c.reads);
        EXPECT_EQ(stream->liveFrames, 0);  // every frame read was dropped
    }
}

TEST(VideoStreamAdapterTest, ForwardsReadsPositionAndDuration) {
    boost::intrusive_ptr<FakeVideoStream> stream(new FakeVideoStream);
    stream->framesLeft = 1;
    auto adapter = CreatePlayerVideoStream(stream);
    auto frame = adapter->ReadFrame();
    EXPECT_TRUE(frame);
    EXPECT_FALSE(adapter->ReadFrame());
    // The test holds the only reference to the frame, and it must go before liveFrames can return
    // to 0.
    frame.reset();
    EXPECT_EQ(stream->liveFrames, 0);

    stream->script.position = NoTime;
    EXPECT_EQ(adapter->GetPosition(), NoTime);
    for (int64 d : {int64{0}, int64{5}, NoTime, int64{-1}}) {
        stream->script.duration = d;
        EXPECT_EQ(adapter->GetDuration(), d);
        // Only 0 means that there is no duration: NoTime and -1 count as one here, although the
        // seek clamp treats both as an unknown length.
        EXPECT_EQ(adapter->HasDuration(), d != 0) << d;
    }
}

TEST(AudioStreamAdapterTest, KeepsTheSampleInfoAndForwardsReads) {
    const SampleInfo info(Tavrix::Conf::SampleFormatFloat, 48000, Tavrix::Conf::ChannelLayout5Point1);
    auto stream = AudioWithFormat(info);
    auto adapter = CreatePlayerAudioStream(stream);
    // Differs from the first format in encoding, rate and channels, so each getter below would
    // expose an adapter that read the format again.
    stream->format = new FormatCodecAudio(SampleInfo(Tavrix::Conf::SampleFormatU8, 8000,
                                                     Tavrix::Conf::ChannelLayoutMono));
    EXPECT_EQ(adapter->GetSampleFormat(), static_cast<uint32>(Tavrix::Conf::SampleFormatFloat));
    EXPECT_EQ(adapter->GetSampleRate(), 48000);
    EXPECT_EQ(adapter->GetChannelCount(), 6u);
    EXPECT_EQ(stream->script.formatCalls, 1);

    EXPECT_TRUE(adapter->ReadData(0));
    // An arbitrary non-zero flag, to show that the value is passed on unchanged. The result is
    // null because the fake has only one block.
    EXPECT_FALSE(adapter->ReadData(7));
    EXPECT_EQ(stream->readFlags, (std::vector<int>{0, 7}));

    // Unlike the sample info, the duration is asked of the stream on each call, so changes made
    // after creation must show.
    stream->script.duration = 0;
    EXPECT_FALSE(adapter->HasDuration());
    stream->script.duration = 42;
    EXPECT_TRUE(adapter->HasDuration());
    EXPECT_EQ(adapter->GetDuration(), 42);
}

TEST(AudioStreamAdapterTest, StreamWithoutFormatKeepsTheUnknownSampleInfo) {
    boost::intrusive_ptr<FakeAudioStream> stream(new FakeAudioStream);
    auto adapter = CreatePlayerAudioStream(stream);
    // The getter is unsigned, so SampleFormatUnknown (-1) appears as 0xFFFFFFFF.
    EXPECT_EQ(adapter->GetSampleFormat(), static_cast<uint32>(-1));
    EXPECT_EQ(adapter->GetSampleRate(), -1);
    EXPECT_EQ(adapter->GetChannelCount(), 0u);
}

// A null stream is answered with a null handle, not an exception, so callers have to test the
// result.
TEST(StreamAdapterLifetimeTest, NullStreamGivesNullAdapter) {
    EXPECT_FALSE(CreatePlayerVideoStream(nullptr));
    EXPECT_FALSE(CreatePlayerAudioStream(nullptr));
}

// The stream must arrive with no other owner: the expected counts of 2 and 3, and its destruction
// at the end, depend on this function holding the only outside reference.
template <class Stream, class Adapter>
void ExpectReferences(boost::intrusive_ptr<Stream> stream, Adapter (*create)(boost::intrusive_ptr<Stream>)) {
    bool destroyed = false;
    stream->script.destroyed = &destroyed;
    Adapter adapter = create(stream);
    EXPECT_EQ(adapter->GetRefCount(), 1u);
    EXPECT_EQ(stream->GetRefCount(), 2u);  // ours and the adapter's

    {
        auto same = adapter->GetStream();
        EXPECT_EQ(same.get(), stream.get());
        EXPECT_EQ(stream->GetRefCount(), 3u);  // a new reference
    }
    Adapter second = adapter;  // a second owner, as the reader thread takes
    stream.reset();
    // Drops one of two adapter references. The test's own stream reference is already gone, so the
    // stream now lives only through the adapter that second holds.
    adapter.reset();
    EXPECT_FALSE(destroyed);
    second.reset();  // the last adapter reference drops the stream's
    EXPECT_TRUE(destroyed);
}

TEST(StreamAdapterLifetimeTest, GetStreamGivesTheSameStreamAndTheLastReleaseDropsIt) {
    ExpectReferences<FakeVideoStream>(boost::intrusive_ptr<FakeVideoStream>(new FakeVideoStream), &CreateVideo);
    ExpectReferences<FakeAudioStream>(AudioWithFormat(SampleInfo()), &CreateAudio);
}

TEST(StreamAdapterLifetimeTest, RaisingFormatQueryLeavesCreationAndReleasesTheStream) {
    boost::intrusive_ptr<FakeVideoStream> video(new FakeVideoStream);
    video->script.formatRaises = Raise::EngineException;
    EXPECT_THROW(CreatePlayerVideoStream(video), Tavrix::Proc::ProcException);
    // Back to the test's own reference: whatever the failed creation had taken was released as the
    // exception left it.
    EXPECT_EQ(video->GetRefCount(), 1u);

    auto audio = AudioWithFormat(SampleInfo());
    audio->script.formatRaises = Raise::EngineException;
    // EXPECT_THROW also accepts derived types, so the ProcException thrown by the fake matches its
    // root class here.
    EXPECT_THROW(CreatePlayerAudioStream(audio), Tavrix::Exception);
    EXPECT_EQ(audio->GetRefCount(), 1u);
}

}  // namespace
}  // namespace Player
}  // namespace Tavrix
