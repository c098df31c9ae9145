// Opening and reading streams over the fake media layer: the failures of each
// step, what the decoder describes, stalls, format changes and the end of the
// stream, without waiting for real timeouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "fake_media.h"
#include "pcm_decoder.h"
#include "test_files.h"

namespace {

using fake_media::Output;
using vesper::pcm::pcm_decode_until;
using vesper::pcm::pcm_decoder_open;
using vesper::pcm::pcm_decoder_release;
using vesper::pcm::PcmDecoder;
using vesper::pcm::sample_queue_size;

// The fake source ignores what the file holds, but open needs a non-empty file.
std::string some_file() { return vesper::testing::write_file("some.audio", "not read by the fake"); }

// Result of one open attempt. The decoder is null when open failed; otherwise the test owns it and
// has to hand it to pcm_decoder_release. The log holds only what was written to stderr while open
// ran.
struct Opened {
    PcmDecoder *decoder;
    std::string log;
};

// Capture is switched on just before the open and read back just after it, because gtest allows
// one stderr capture at a time. The default of 16000 equals the rate many tests describe, so their
// samples pass through without a rate change.
Opened open_logged(const std::string &path, int32_t rate = 16000) {
    testing::internal::CaptureStderr();
    PcmDecoder *decoder = pcm_decoder_open(path.c_str(), rate);
    return {decoder, testing::internal::GetCapturedStderr()};
}

// Returns only the lines written during this one call. The line a successful open writes was
// already consumed by open_logged, so an empty string here means that decoding itself was silent.
std::string decode_logged(PcmDecoder *decoder, int32_t count) {
    testing::internal::CaptureStderr();
    pcm_decode_until(decoder, count);
    return testing::internal::GetCapturedStderr();
}

// The vector is sized from the queue before the take, so it receives whatever is queued at that
// moment, and an empty queue gives an empty vector. It reads 16-bit samples; the float test below
// uses pcm_take_f32 instead.
std::vector<int16_t> take_all(PcmDecoder *decoder) {
    std::vector<int16_t> out(sample_queue_size(decoder->samples));
    vesper::pcm::sample_queue_take(decoder->samples, out.size(), out.data());
    return out;
}

// Packs samples as two bytes each in the machine's byte order, so three samples make six bytes.
// The offset is only recorded, and the bytes do not move for it. Flag value 1 is what the tests
// set on the last buffer of a stream.
Output buffer_s16(std::vector<int16_t> samples, uint32_t flags = 0, int32_t offset = 0) {
    Output output;
    output.bytes.resize(samples.size() * 2);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes, and some cases do build buffers without samples.
    if (!samples.empty()) std::memcpy(output.bytes.data(), samples.data(), output.bytes.size());
    output.flags = flags;
    output.offset = offset;
    return output;
}

// Four bytes per sample. The buffer carries no format of its own, so the description in force when
// it arrives must already say format 4, as the format change test arranges.
Output buffer_float(std::vector<float> samples, uint32_t flags = 0) {
    Output output;
    output.bytes.resize(samples.size() * 4);
    std::memcpy(output.bytes.data(), samples.data(), output.bytes.size());
    output.flags = flags;
    return output;
}

// Builds answers that carry no samples, such as try-again or a null buffer. For kStreamChanged the
// caller fills in the description afterwards.
Output of_kind(Output::Kind kind) {
    Output output;
    output.kind = kind;
    return output;
}

// The fake's script and record are global, so what one test arranges or counts would leak into the
// next without a reset. Tests that loop over cases call reset again for each case, since SetUp
// runs only once per test.
class FakeMedia : public testing::Test {
protected:
    void SetUp() override { fake_media::reset(); }
};

// Logs are mostly compared as whole strings, so the prefix, the text and the newline must match
// exactly, and an extra line fails the test too.
const char kWarn[] = "W F001/VesperPcm: ";
const char kInfo[] = "I F001/VesperPcm: ";

struct OpenFailure {
    const char *name;
    // A plain function pointer is enough because the lambdas capture nothing. It edits the default
    // script, so a case states only what differs from a stream that opens.
    void (*arrange)(fake_media::Script &);
    const char *log;  // the whole log of the failed open
};

TEST_F(FakeMedia, EachFailingStepOfOpenReleasesAndLogs) {
    // The cases follow open from the source through the track choice to the codec's start. The
    // text leaves out the prefix and newline, which the comparison adds; a case without text
    // expects a silent failure.
    const OpenFailure cases[] = {
        {"no source", [](fake_media::Script &s) { s.source_fails = true; }, "建 AVSource 失败"},
        {"no demuxer", [](fake_media::Script &s) { s.demuxer_fails = true; }, ""},
        {"no source format", [](fake_media::Script &s) { s.no_source_format = true; }, "文件里没有音频轨"},
        {"no tracks", [](fake_media::Script &s) { s.tracks.clear(); }, "文件里没有音频轨"},
        {"video only", [](fake_media::Script &s) { s.tracks = {fake_media::Track{true, 1}}; }, "文件里没有音频轨"},
        {"tracks without formats or types",
         [](fake_media::Script &s) {
             // None of the three may be picked: the first has no format, the second loses its type
             // on the next line, and the third has type 2, while audio tracks in these tests have
             // type 0.
             s.tracks = {fake_media::Track{false}, fake_media::Track{}, fake_media::Track{true, 2}};
             s.tracks[1].type.reset();
         },
         "文件里没有音频轨"},
        {"first audio track without a MIME type",
         [](fake_media::Script &s) {
             // The second track is a complete default one, yet open is still expected to fail: it
             // settles on the first audio track and does not move on to a later one when the MIME
             // type is missing.
             s.tracks = {fake_media::Track{}, fake_media::Track{}};
             s.tracks[0].mime.reset();
         },
         "文件里没有音频轨"},
        {"empty MIME type", [](fake_media::Script &s) { s.tracks[0].mime = ""; }, "文件里没有音频轨"},
        {"no decoder",
         [](fake_media::Script &s) {
             s.no_codec = true;
             // An unusual MIME type, so that the expected log proves the warning names the track's
             // own type.
             s.tracks[0].mime = "audio/x-unknown";
         },
         "建解码器失败 mime=audio/x-unknown"},
        {"configure fails", [](fake_media::Script &s) { s.configure_status = 3; }, "解码器启动失败"},
        {"prepare fails", [](fake_media::Script &s) { s.prepare_status = 8; }, "解码器启动失败"},
        {"start fails", [](fake_media::Script &s) { s.start_status = 6; }, "解码器启动失败"},
    };
    const std::string path = some_file();
    for (const OpenFailure &c : cases) {
        SCOPED_TRACE(c.name);
        // The reset has to come before arrange, which edits the fresh script. It also clears the
        // record, so the format count below belongs to this case alone.
        fake_media::reset();
        c.arrange(fake_media::script());
        const Opened opened = open_logged(path);
        EXPECT_EQ(opened.decoder, nullptr);
        EXPECT_EQ(opened.log, c.log[0] == '\0' ? std::string() : std::string(kWarn) + c.log + "\n");
        // Each failure leaves open at a different point, and format objects obtained up to there
        // must be given back on that path as well. A count above zero means an early return
        // skipped a destroy.
        EXPECT_EQ(fake_media::record().live_formats, 0) << "every format object is destroyed";
    }
}

TEST_F(FakeMedia, FilesThatCannotBeOpened) {
    // The script is left at its defaults, so these failures come from the file and not from the
    // media layer.
    Opened missing = open_logged("/nonexistent/audio.mp3");
    EXPECT_EQ(missing.decoder, nullptr);
    EXPECT_EQ(missing.log, std::string(kWarn) + "打不开文件\n");
    Opened empty_path = open_logged("");
    EXPECT_EQ(empty_path.decoder, nullptr);
    EXPECT_EQ(empty_path.log, std::string(kWarn) + "打不开文件\n");
    // An empty file fails without a line.
    Opened empty = open_logged(vesper::testing::write_file("empty.mp3", ""));
    EXPECT_EQ(empty.decoder, nullptr);
    EXPECT_EQ(empty.log, "");
}

TEST_F(FakeMedia, OpensTheFirstAudioTrackAndLogsItsDescription) {
    // Two decoys surround the wanted track: a video track at index 0, which must be skipped, and a
    // second audio track at index 2, which must not replace the first.
    fake_media::script().tracks = {fake_media::Track{true, 1, "video/avc"}, fake_media::Track{true, 0, "audio/flac", 96000, 6},
                                   fake_media::Track{true, 0, "audio/opus", 48000, 2}};
    fake_media::script().description = fake_media::Description{96000, 6, 4};
    const Opened opened = open_logged(some_file(), 22050);
    ASSERT_NE(opened.decoder, nullptr);
    // The index counts tracks of every type, so the first audio track is 1 here and not 0. The
    // demuxer must be told the same number.
    EXPECT_EQ(opened.decoder->track_index, 1);
    EXPECT_EQ(fake_media::record().selected_track, 1);
    EXPECT_EQ(fake_media::record().created_mime, "audio/flac");
    EXPECT_EQ(fake_media::record().sync_mode, 1);
    EXPECT_EQ(opened.log, std::string(kInfo) + "打开成功 96000 Hz 6 ch fmt=4 → 22050 Hz mono\n");
    // The formats are needed only during open, so none may remain even while the decoder is still
    // in use.
    EXPECT_EQ(fake_media::record().live_formats, 0);

    // Teardown runs against the order of dependence: the codec is stopped before it is destroyed,
    // and the demuxer goes before the source it was created from. The list is compared whole, so a
    // missing, repeated or reordered call fails.
    pcm_decoder_release(opened.decoder);
    EXPECT_EQ(fake_media::record().calls, (std::vector<std::string>{"OH_AudioCodec_Stop", "OH_AudioCodec_Destroy",
                                                                   "OH_AVDemuxer_Destroy", "OH_AVSource_Destroy"}));
}

struct DescriptionCase {
    const char *name;
    // An empty optional means the decoder gives no description at all, while a description with
    // empty fields lacks just those keys.
    std::optional<fake_media::Description> description;
    int32_t rate, channels, format;  // the decoder's fields after open
};

TEST_F(FakeMedia, OutputDescriptionRefinesTheTrack) {
    // The track supplies 44100 Hz and 2 channels, and the format starts as 1. A described rate or
    // channel count replaces the track's only when it is positive, but a described format is taken
    // even when it is 0.
    const DescriptionCase cases[] = {
        {"none", std::nullopt, 44100, 2, 1},
        {"no sample format", fake_media::Description{48000, 1, std::nullopt}, 48000, 1, 1},
        {"format 0 is taken as it is", fake_media::Description{std::nullopt, std::nullopt, 0}, 44100, 2, 0},
        {"zero rate and channels leave the track's", fake_media::Description{0, 0, 4}, 44100, 2, 4},
        {"negative ones too", fake_media::Description{-1, -3, 3}, 44100, 2, 3},
    };
    const std::string path = some_file();
    for (const DescriptionCase &c : cases) {
        SCOPED_TRACE(c.name);
        fake_media::reset();
        fake_media::script().description = c.description;
        const Opened opened = open_logged(path);
        ASSERT_NE(opened.decoder, nullptr);
        EXPECT_EQ(opened.decoder->sample_rate, c.rate);
        EXPECT_EQ(opened.decoder->channel_count, c.channels);
        EXPECT_EQ(opened.decoder->sample_format, c.format);
        pcm_decoder_release(opened.decoder);
    }
}

TEST_F(FakeMedia, TargetRateDefaultsTo16000AndStopsAt384000) {
    const std::string path = some_file();
    // Zero and negative requests become 16000. The pair 384000 and 384001 pins the upper limit:
    // the first is kept, the second is cut to 384000, and so is the largest 32-bit value.
    for (const auto &[requested, target] : std::vector<std::pair<int32_t, int32_t>>{
             {0, 16000}, {-5, 16000}, {8000, 8000}, {384000, 384000}, {384001, 384000}, {2147483647, 384000}}) {
        fake_media::reset();
        const Opened opened = open_logged(path, requested);
        ASSERT_NE(opened.decoder, nullptr);
        EXPECT_EQ(opened.decoder->target_rate, target) << requested;
        pcm_decoder_release(opened.decoder);
    }
}

TEST_F(FakeMedia, ADecoderThatStopsAnsweringEndsTheStreamAfter41IdlePasses) {
    fake_media::script().description = fake_media::Description{16000, 1, 1};
    // One input buffer is accepted, and after that the input stays busy. With a single scripted
    // output, no progress is possible from the second pass on.
    fake_media::script().input_answers = {true};
    fake_media::script().input_busy = true;
    fake_media::script().outputs = {buffer_s16({100, 200, 300})};
    PcmDecoder *decoder = open_logged(some_file()).decoder;
    ASSERT_NE(decoder, nullptr);

    const std::string log = decode_logged(decoder, 1000);
    // One pass with samples, then 41 in which the decoder takes and gives nothing.
    EXPECT_EQ(fake_media::record().output_queries, 42);
    // The fake only records the timeout it is asked for, so a wait of up to two seconds costs the
    // test nothing.
    EXPECT_EQ(fake_media::record().longest_timeout_us, 2000000);
    EXPECT_EQ(log, std::string(kWarn) + "解码连续 40 轮没有进展,放弃(已攒 3 采样)\n");
    // The expected values are one below the input because they follow from dividing by 32768,
    // multiplying by 32767 and dropping the fraction: 100 becomes about 99.997, then 99.
    EXPECT_EQ(take_all(decoder), (std::vector<int16_t>{99, 199, 299}));

    // The stream has ended there: an empty read is the end, and no later read
    // waits on the decoder again.
    EXPECT_TRUE(decoder->output_eos);
    EXPECT_EQ(decode_logged(decoder, 1000), "");
    EXPECT_EQ(fake_media::record().output_queries, 42);
    EXPECT_EQ(fake_media::record().input_queries, 42);
    pcm_decoder_release(decoder);
}

// What counts as progress: the decoder taking a buffer, or giving one (or a
// new format), whether or not samples come of it. Idle stretches shorter than
// the limit, separated by progress, never add up to a stall.
struct ProgressCase {
    const char *name;
    std::deque<bool> input_answers;  // then every input query is busy
    std::vector<Output> outputs;     // then try-again for ever
    // The read stops once this many samples are queued, so a case that gets them ends without
    // reaching the end of the stream.
    int32_t count;
    std::vector<int16_t> samples;    // what the read queues
    // Equals the number of passes, since a pass asks for output once.
    int output_queries;
    // Expects both the warning and output_eos. No case scripts an end-of-stream flag, so a stall
    // is the only way for the stream to end here.
    bool stalls;
};

std::vector<Output> try_again(int n) { return std::vector<Output>(static_cast<size_t>(n), of_kind(Output::kTryAgain)); }
// Concatenates the vectors in argument order, so a script reads as a timeline of idle stretches
// and events.
template <typename... Parts>
std::vector<Output> joined(Parts... parts) {
    std::vector<Output> all;
    (all.insert(all.end(), parts.begin(), parts.end()), ...);
    return all;
}
// Expands runs of equal answers: {40, false}, {1, true} becomes forty busy answers and then one
// free buffer.
std::deque<bool> answers(std::initializer_list<std::pair<int, bool>> runs) {
    std::deque<bool> all;
    for (const auto &[n, free] : runs) all.insert(all.end(), static_cast<size_t>(n), free);
    return all;
}

TEST_F(FakeMedia, OnlyPassesWithoutInputOrOutputCountTowardTheStall) {
    // Repeats the format already in force, to show that the announcement itself is progress even
    // when no value changes.
    Output same_format = of_kind(Output::kStreamChanged);
    same_format.description = fake_media::Description{16000, 1, 1};
    // Forty idle passes are the most that may pass without a stall, so each stretch sits right at
    // the limit. Three stretches of 40 with one event after each make 123 queries, and two make
    // 82. In the input case 40 + 1 + 40 + 1 = 82 passes are followed by 41 idle ones, which again
    // gives 123 but ends in a stall. In the last case input is taken during all 100 empty passes,
    // so the output at query 101 still arrives.
    const ProgressCase cases[] = {
        {"decoded buffers between idle stretches of 40", {},
         joined(try_again(40), std::vector{buffer_s16({1000})}, try_again(40), std::vector{buffer_s16({2000})},
                try_again(40), std::vector{buffer_s16({3000})}),
         3, {999, 1999, 2999}, 123, false},
        {"buffers that give no samples between idle stretches", {},
         joined(try_again(40), std::vector{buffer_s16({})}, try_again(40), std::vector{buffer_s16({}, 0, 4)},
                try_again(40), std::vector{buffer_s16({4000})}),
         1, {3999}, 123, false},
        {"a new format between idle stretches", {},
         joined(try_again(40), std::vector{same_format}, try_again(40), std::vector{buffer_s16({1000})}),
         1, {999}, 82, false},
        {"input taken between idle stretches, never any output", answers({{40, false}, {1, true}, {40, false}, {1, true}}),
         {}, 1, {}, 123, true},
        {"input taken for 100 passes before the first output", answers({{100, true}}),
         joined(try_again(100), std::vector{buffer_s16({1000})}), 1, {999}, 101, false},
    };
    const std::string path = some_file();
    for (const ProgressCase &c : cases) {
        SCOPED_TRACE(c.name);
        fake_media::reset();
        fake_media::script().description = fake_media::Description{16000, 1, 1};
        // Applies once input_answers has run out. From then on only outputs can count as progress.
        fake_media::script().input_busy = true;
        fake_media::script().input_answers = c.input_answers;
        fake_media::script().outputs.assign(c.outputs.begin(), c.outputs.end());
        PcmDecoder *decoder = open_logged(path).decoder;
        ASSERT_NE(decoder, nullptr);
        const std::string log = decode_logged(decoder, c.count);
        EXPECT_EQ(fake_media::record().output_queries, c.output_queries);
        // Looks for a fragment only, because the full warning also contains the number of samples
        // queued so far.
        EXPECT_EQ(log.find("没有进展") != std::string::npos, c.stalls) << log;
        EXPECT_EQ(decoder->output_eos, c.stalls);
        EXPECT_EQ(take_all(decoder), c.samples);
        pcm_decoder_release(decoder);
    }
}

TEST_F(FakeMedia, BusyInputMissingBuffersAndFailedAttributesCountAsIdle) {
    fake_media::script().description = fake_media::Description{16000, 1, 1};
    fake_media::script().input_busy = true;
    // Three passes yield nothing in three different ways, and the fourth delivers the sample,
    // hence four output queries. Its buffer has an offset of 6, so the value 999 also shows that
    // reading starts at the offset.
    fake_media::script().outputs = {of_kind(Output::kNullBuffer), of_kind(Output::kAttrFails), of_kind(Output::kTryAgain),
                                    buffer_s16({1000}, 0, 6)};
    PcmDecoder *decoder = open_logged(some_file()).decoder;
    ASSERT_NE(decoder, nullptr);
    const std::string log = decode_logged(decoder, 1);
    EXPECT_EQ(log, "");
    EXPECT_EQ(fake_media::record().output_queries, 4);
    EXPECT_EQ(fake_media::record().pushes, 0);
    // The buffer whose attributes could not be read went back; the null one could not.
    EXPECT_EQ(fake_media::record().freed_outputs, 2);
    EXPECT_EQ(take_all(decoder), (std::vector<int16_t>{999}));
    pcm_decoder_release(decoder);
}

TEST_F(FakeMedia, FormatChangeMidStreamConvertsTheFollowingBuffersWithTheNewValues) {
    // The first buffer is stereo, and its frames are averaged: 1000 and 3000 give 2000, queued as
    // 1999; -2000 and -4000 give -3000, queued as -2999.
    fake_media::script().description = fake_media::Description{16000, 2, 1};
    Output change = of_kind(Output::kStreamChanged);
    // From here samples are mono floats at 32000 Hz, twice the target, so every second one is
    // kept: 0.5 and -0.5. Scaled by 32767 they are 16383.5 and -16383.5, and dropping the fraction
    // gives 16383 and -16383.
    change.description = fake_media::Description{32000, 1, 4};
    fake_media::script().outputs = {buffer_s16({1000, 3000, -2000, -4000}), change,
                                    buffer_float({0.5f, 0.25f, -0.5f, 1.0f}, 1)};
    PcmDecoder *decoder = open_logged(some_file()).decoder;
    ASSERT_NE(decoder, nullptr);

    // Asks for more than the script can give, so decoding runs through the change to the flagged
    // last buffer.
    const std::string log = decode_logged(decoder, 100);
    EXPECT_EQ(log, std::string(kInfo) + "输出格式变更 32000 Hz 1 ch fmt=4\n");
    // Stereo 16-bit at the target rate, then mono float at twice the target rate.
    EXPECT_EQ(take_all(decoder), (std::vector<int16_t>{1999, -2999, 16383, -16383}));
    EXPECT_TRUE(decoder->output_eos);
    pcm_decoder_release(decoder);
}

TEST_F(FakeMedia, AChangeWithoutSomeKeysKeepsThoseFields) {
    fake_media::script().description = fake_media::Description{16000, 2, 1};
    Output change = of_kind(Output::kStreamChanged);
    // Only the channel count is present. The log and the result must show the rate of 16000 and
    // format 1 carried over from open.
    change.description = fake_media::Description{std::nullopt, 1, std::nullopt};
    // A single sample is a whole frame only in mono, so getting -999 out shows that the new
    // channel count is applied.
    fake_media::script().outputs = {change, buffer_s16({-1000}, 1)};
    PcmDecoder *decoder = open_logged(some_file()).decoder;
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decode_logged(decoder, 100), std::string(kInfo) + "输出格式变更 16000 Hz 1 ch fmt=1\n");
    EXPECT_EQ(take_all(decoder), (std::vector<int16_t>{-999}));
    pcm_decoder_release(decoder);
}

TEST_F(FakeMedia, TheEndOfTheStreamStopsDecodingForGood) {
    fake_media::script().description = fake_media::Description{16000, 1, 1};
    // Two demuxed samples and then the end marker are pushed as input, which makes the three
    // pushes checked below, one of them the end of input.
    fake_media::script().demux_samples = 2;
    fake_media::script().outputs = {buffer_s16({10, 20}), buffer_s16({30}), of_kind(Output::kTryAgain),
                                    buffer_s16({}, 1)};
    PcmDecoder *decoder = open_logged(some_file()).decoder;
    ASSERT_NE(decoder, nullptr);

    // Exactly count comes out when more is queued; the rest stays for later.
    pcm_decode_until(decoder, 2);
    EXPECT_EQ(sample_queue_size(decoder->samples), 2u);
    // Continues from the two samples already queued: it takes the 30, passes over one try-again
    // and stops at the flagged empty buffer.
    EXPECT_EQ(decode_logged(decoder, 100), "");
    EXPECT_TRUE(decoder->input_eos);
    EXPECT_TRUE(decoder->output_eos);
    EXPECT_EQ(fake_media::record().pushes, 3);
    EXPECT_EQ(fake_media::record().end_of_input_pushes, 1);
    EXPECT_EQ(take_all(decoder), (std::vector<int16_t>{9, 19, 29}));

    // Input and output queries are summed, so any contact with the codec after the end changes the
    // number, whatever count is asked for.
    const int queries = fake_media::record().output_queries + fake_media::record().input_queries;
    pcm_decode_until(decoder, 100);
    pcm_decode_until(decoder, 1);
    EXPECT_EQ(fake_media::record().output_queries + fake_media::record().input_queries, queries);
    pcm_decoder_release(decoder);
}

// A source that cannot seek (the fake's demuxer refuses every time) leaves
// the stream as it was: no flush, the queue and the decoder untouched; a
// bad time never reaches the platform; a filtered stream that ends hands out
// what its filter holds.
TEST_F(FakeMedia, ASeekTheSourceRefusesChangesNothing) {
    fake_media::script().description = fake_media::Description{16000, 1, 1};
    fake_media::script().demux_samples = 1;
    fake_media::script().outputs = {buffer_s16({100, 200, 300}), buffer_s16({}, 1)};
    PcmDecoder *decoder = open_logged(some_file()).decoder;
    ASSERT_NE(decoder, nullptr);
    pcm_decode_until(decoder, 2);
    // The size is remembered rather than assumed, because a decoded buffer of three samples can
    // answer a request for two and leave more queued than was asked for.
    const size_t queued = sample_queue_size(decoder->samples);
    ASSERT_GE(queued, 2u);
    // NaN needs its own case: it compares false with everything, so a plain test for negative
    // times would let it through.
    for (const double ms : {-1.0, std::nan("")}) EXPECT_FALSE(vesper::pcm::pcm_decoder_seek(decoder, ms));
    EXPECT_EQ(std::count(fake_media::record().calls.begin(), fake_media::record().calls.end(),
                         std::string("OH_AVDemuxer_SeekToTime")), 0);
    EXPECT_FALSE(vesper::pcm::pcm_decoder_seek(decoder, 10.0));  // the fake's demuxer refuses; no duration known
    // A flush would discard what the codec holds while the source stays where it was, leaving a
    // gap in the stream. It must therefore wait until the source has accepted the seek.
    EXPECT_EQ(std::count(fake_media::record().calls.begin(), fake_media::record().calls.end(),
                         std::string("OH_AudioCodec_Flush")), 0);
    EXPECT_EQ(sample_queue_size(decoder->samples), queued);
    EXPECT_FALSE(decoder->output_eos);
    // A time no stream reaches ends it without asking the platform.
    EXPECT_TRUE(vesper::pcm::pcm_decoder_seek(decoder, 9007199254740992.0));
    EXPECT_TRUE(decoder->output_eos);
    EXPECT_EQ(sample_queue_size(decoder->samples), 0u);
    // The script still has an unread output, but an ended stream must add nothing to the queue.
    pcm_decode_until(decoder, 100);
    EXPECT_EQ(sample_queue_size(decoder->samples), 0u);
    pcm_decoder_release(decoder);
}

TEST_F(FakeMedia, AFilteredStreamHandsOutWhatItsFilterHoldsAtTheEnd) {
    fake_media::script().description = fake_media::Description{16000, 1, 1};
    fake_media::script().demux_samples = 1;
    // A constant input makes the result independent of the filter's shape: 8192 / 32768 = 0.25,
    // and a filter that keeps the level returns 0.25 throughout.
    fake_media::script().outputs = {buffer_s16(std::vector<int16_t>(50, 8192)), buffer_s16({}, 1)};
    vesper::pcm::PcmOpenOptions options = vesper::pcm::pcm_open_options_default();
    options.resample = vesper::pcm::kResampleFiltered;
    options.output_format = vesper::pcm::kOutputF32;
    // open_logged cannot pass options, so the capture is done by hand here, and the log is thrown
    // away.
    testing::internal::CaptureStderr();
    PcmDecoder *decoder = vesper::pcm::pcm_decoder_open_with(some_file().c_str(), &options);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(decoder, nullptr);
    // The request exceeds the 50 available samples on purpose, because only reaching the end makes
    // the filter release its last ones.
    pcm_decode_until(decoder, 1000);
    EXPECT_TRUE(decoder->output_eos);
    // Equal rates: one output per frame; the last ones come only once the end
    // flushes the filter, which looks ahead of each output.
    ASSERT_EQ(vesper::pcm::pcm_queued_samples(decoder), 50u);
    std::vector<float> out(50);
    vesper::pcm::pcm_take_f32(decoder, out.size(), out.data());
    // The first and last samples are held to the same tolerance as the middle ones, so a filter
    // that fades where its window reaches past the stream would fail.
    for (size_t k = 0; k < out.size(); ++k) EXPECT_NEAR(out[k], 0.25f, 1e-6f) << "sample " << k;
    pcm_decoder_release(decoder);
}

}  // namespace
