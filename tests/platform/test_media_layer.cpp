// The Linux media layer against the ffmpeg command: files made at test time,
// read through a descriptor range, decoded with the synchronous feed-and-drain
// loop the PCM decoder runs, and compared sample for sample with what
// `ffmpeg -f f32le` writes for the same file.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <multimedia/player_framework/native_avbuffer.h>
#include <multimedia/player_framework/native_avcodec_audiocodec.h>
#include <multimedia/player_framework/native_avcodec_base.h>
#include <multimedia/player_framework/native_avdemuxer.h>
#include <multimedia/player_framework/native_avformat.h>
#include <multimedia/player_framework/native_avsource.h>

namespace {

// In microseconds, so two seconds. A pass of the loop makes at most two queries, so 41 idle passes
// that both time out end after about 164 seconds instead of hanging the test run.
constexpr int64_t kQueryTimeoutUs = 2000000;
// The loop below gives up after this many passes in a row without new samples.
constexpr int kIdlePassLimit = 41;

// A directory of its own for each test process, removed at exit.
const std::string &scratch_dir() {
    // Built on the first call and destroyed at normal process exit, so a run in which no test asks
    // for a scratch file creates no directory.
    struct Dir {
        std::string path;
        Dir() {
            std::filesystem::create_directories(VESPER_MEDIA_TEST_DIR);
            // mkdtemp overwrites the six X characters in place with a unique suffix, hence a
            // mutable string and data(). The path is stored after that call, so it holds the final
            // name, or stays empty when no directory could be made.
            std::string pattern = std::string(VESPER_MEDIA_TEST_DIR) + "/run-XXXXXX";
            if (mkdtemp(pattern.data()) != nullptr) path = pattern;
        }
        // The error_code overload reports a failed removal without throwing. An exception leaving
        // a destructor during exit would terminate the process and turn a passing run into a
        // failure.
        ~Dir() {
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
    };
    static Dir dir;
    return dir.path;
}

std::string scratch(const std::string &name) { return scratch_dir() + "/" + name; }

// Runs the ffmpeg command (stopped after 120 s); true when it succeeded.
bool ffmpeg(const std::string &arguments) {
    // The arguments are pasted into a shell command, so callers quote their own paths and filter
    // graphs, and may add a redirection such as "- > 'file'". After 120 s timeout sends its
    // signal, and five seconds later a kill. Its own non-zero status then makes the result false,
    // like an ffmpeg error.
    const std::string command =
        "timeout -k 5 120 '" VESPER_FFMPEG "' -hide_banner -nostdin -v error -y " + arguments + " </dev/null";
    return std::system(command.c_str()) == 0;
}

std::string read_bytes(const std::string &path) {
    // A file that can't be opened gives an empty string, not an error. Callers notice through
    // their later checks on size or content.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_bytes(const std::string &path, const std::string &bytes) {
    // The stream closes when it goes out of scope, so the bytes are flushed before the caller
    // opens the same path for reading.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What the ffmpeg command decodes from the file's first audio track, as f32le.
std::vector<float> reference_samples(const std::string &path) {
    const std::string out = path + ".reference.f32";
    std::vector<float> samples;
    // A failed command returns an empty vector. expect_same_samples refuses an empty expectation,
    // so a missing reference can't pass as a match with a decoder that gave nothing.
    if (!ffmpeg("-i '" + path + "' -map 0:a:0 -f f32le -c:a pcm_f32le '" + out + "'")) return samples;
    const std::string bytes = read_bytes(out);
    // Four bytes make one sample, with channels interleaved: 8000 bytes become 2000 floats, or
    // 1000 stereo frames. The size is rounded down to whole floats and the copy length is taken
    // from that, so memcpy stays within both buffers.
    samples.resize(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// Sample counts and bit patterns must agree. In a cross build the ffmpeg
// command is the host's: FFmpeg's floating-point decoders (MP3, AAC, Vorbis,
// Opus) are not bit-exact across architectures (other SIMD kernels, fused
// multiply-adds on AArch64), so there a sample may differ by up to
// kOtherArchTolerance, far below one step of 16-bit output (3e-5), while a
// wrong, lost or repeated sample is off by much more.
#if defined(VESPER_FFMPEG_OF_ANOTHER_ARCH)
constexpr float kOtherArchTolerance = 1e-6f;
#else
// With zero tolerance the one pair of different bit patterns that still passes is +0.0 and -0.0,
// because their difference is zero.
constexpr float kOtherArchTolerance = 0.0f;
#endif
// A fatal assertion returns from this function alone, and the test goes on after the call. The
// sizes are compared first, so the loop can index both vectors with the same i.
void expect_same_samples(const std::vector<float> &actual, const std::vector<float> &expected) {
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        // The bits are copied into integers because a float comparison would call two NaNs
        // different even when they are identical.
        uint32_t a = 0;
        uint32_t e = 0;
        std::memcpy(&a, &actual[i], sizeof a);
        std::memcpy(&e, &expected[i], sizeof e);
        // A NaN on either side makes this comparison false, so it can't slip through the tolerance
        // and must match bit for bit on the next line.
        if (a != e && std::fabs(actual[i] - expected[i]) <= kOtherArchTolerance) continue;
        ASSERT_EQ(a, e) << "sample " << i << ": " << actual[i] << " instead of " << expected[i];
    }
}

// Owns a descriptor for one scope. The tests declare it before the source that reads from it and
// destroy the source explicitly, so the descriptor is still open while the source, demuxer and
// decoder are in use.
struct Fd {
    int fd = -1;
    // O_CLOEXEC keeps the descriptor out of the shell and ffmpeg processes that std::system
    // starts. A failed open leaves -1, which the destructor skips and the callers assert on.
    explicit Fd(const std::string &path, int flags = O_RDONLY) : fd(::open(path.c_str(), flags | O_CLOEXEC)) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Throws when the file does not exist, so it is called after the file has been made and opened.
int64_t file_size(const std::string &path) { return static_cast<int64_t>(std::filesystem::file_size(path)); }

// The defaults stand for "not described": a key missing from a description leaves its field at 0
// or -1. Equality covers all three fields and is what the tests use to tell one stretch of output
// from the next.
struct OutputFormat {
    int32_t rate = 0;
    int32_t channels = 0;
    int32_t sample_format = -1;
    bool operator==(const OutputFormat &) const = default;
};

void PrintTo(const OutputFormat &f, std::ostream *out) {
    *out << f.rate << " Hz " << f.channels << " ch format " << f.sample_format;
}

OutputFormat read_description(OH_AVCodec *codec) {
    OutputFormat format;
    // The description belongs to the caller and is destroyed below once the values are copied out.
    // When there is none, the defaults are returned, and run_loop's checks on format and channels
    // fail at the first buffer.
    OH_AVFormat *description = OH_AudioCodec_GetOutputDescription(codec);
    if (description == nullptr) return format;
    OH_AVFormat_GetIntValue(description, OH_MD_KEY_AUD_SAMPLE_RATE, &format.rate);
    OH_AVFormat_GetIntValue(description, OH_MD_KEY_AUD_CHANNEL_COUNT, &format.channels);
    OH_AVFormat_GetIntValue(description, OH_MD_KEY_AUDIO_SAMPLE_FORMAT, &format.sample_format);
    OH_AVFormat_Destroy(description);
    return format;
}

struct Delivered {
    OutputFormat format;  // as described when the buffer came
    // Samples per channel, not single values: 4096 bytes of 16-bit stereo are 1024 frames.
    int64_t frames = 0;
    uint32_t flags = 0;
};

// Everything the loop saw, in order.
struct Decoding {
    // Interleaved and in float whatever the decoder's output format, so that they compare directly
    // with the f32le reference.
    std::vector<float> samples;
    std::vector<OutputFormat> descriptions;  // after Start, then after each AV_ERR_STREAM_CHANGED
    std::vector<int> answers;                // QueryOutputBuffer's answers other than AV_ERR_TRY_AGAIN_LATER
    std::vector<Delivered> buffers;
    // The longest run of consecutive passes without new samples. Tests bound it to catch a decoder
    // that delivers everything but stalls on the way.
    int max_idle_passes = 0;
    bool ended = false;  // a buffer with the EOS flag came
};

// A demuxer on one track and a started decoder for it.
struct Session {
    // Both handles start null, so the destructor also works after start_session stopped halfway:
    // destroying null just answers AV_ERR_INVALID_VAL. Callers put the session in an inner block
    // so that codec and demuxer are gone before they destroy the source.
    OH_AVDemuxer *demuxer = nullptr;
    OH_AVCodec *codec = nullptr;
    uint32_t track = 0;

    ~Session() {
        OH_AudioCodec_Destroy(codec);
        OH_AVDemuxer_Destroy(demuxer);
    }
};

// Configures from the track's own format unless given another.
void start_session(OH_AVSource *source, uint32_t track, Session &session, OH_AVFormat *format = nullptr) {
    // The assertions below leave this function without stopping the caller, so callers check
    // HasFatalFailure before they run the loop on a session that may be half built.
    session.track = track;
    session.demuxer = OH_AVDemuxer_CreateWithSource(source);
    ASSERT_NE(session.demuxer, nullptr);
    // A track has to be selected before its packets can be read; reading an unselected one is
    // refused, as the movie test checks.
    ASSERT_EQ(OH_AVDemuxer_SelectTrackByID(session.demuxer, track), AV_ERR_OK);
    OH_AVFormat *track_format = OH_AVSource_GetTrackFormat(source, track);
    ASSERT_NE(track_format, nullptr);
    // The demuxer and its packets come from the real track either way. A caller's format changes
    // just the codec's choice and configuration, which lets a test describe the stream wrongly.
    OH_AVFormat *configure_with = format != nullptr ? format : track_format;
    const char *mime = nullptr;
    ASSERT_TRUE(OH_AVFormat_GetStringValue(configure_with, OH_MD_KEY_CODEC_MIME, &mime));
    session.codec = OH_AudioCodec_CreateByMime(mime, false);
    ASSERT_NE(session.codec, nullptr) << mime;
    // Without this key Configure answers AV_ERR_OPERATE_NOT_PERMIT. It is written into whichever
    // format is used, so a caller's format is modified too.
    OH_AVFormat_SetIntValue(configure_with, OH_MD_KEY_ENABLE_SYNC_MODE, 1);
    // The result is kept and checked after the destroy, so the track's format is released even
    // when configuring fails. A format passed in stays the caller's to destroy.
    const OH_AVErrCode configured = OH_AudioCodec_Configure(session.codec, configure_with);
    OH_AVFormat_Destroy(track_format);
    ASSERT_EQ(configured, AV_ERR_OK);
    // Configure, Prepare and Start come in this order; before Start the query calls answer
    // AV_ERR_INVALID_STATE.
    ASSERT_EQ(OH_AudioCodec_Prepare(session.codec), AV_ERR_OK);
    ASSERT_EQ(OH_AudioCodec_Start(session.codec), AV_ERR_OK);
}

// The PCM decoder's loop: each pass feeds at most one compressed sample and
// drains at most one decoded buffer; it stops at the EOS flag or after
// kIdlePassLimit passes in a row that add no samples. That is stricter than
// the PCM decoder, which counts only passes in which the decoder took and
// gave nothing: no file here has a stretch that decodes to nothing.
void run_loop(Session &session, Decoding &decoding) {
    // Read before any packet goes in, so the first entry shows what the decoder claims from its
    // configuration alone. It holds until a stream change replaces it.
    OutputFormat described = read_description(session.codec);
    decoding.descriptions.push_back(described);
    bool input_ended = false;
    int idle = 0;
    while (!decoding.ended && idle < kIdlePassLimit) {
        const size_t before = decoding.samples.size();
        uint32_t index = 0;
        // Once the end has been pushed there is nothing left to feed, and the passes only drain. A
        // query that finds no free input buffer is no error: the pass goes on to the output, and
        // taking a buffer there can free the decoder to accept input again.
        if (!input_ended && OH_AudioCodec_QueryInputBuffer(session.codec, &index, kQueryTimeoutUs) == AV_ERR_OK) {
            OH_AVBuffer *buffer = OH_AudioCodec_GetInputBuffer(session.codec, index);
            ASSERT_NE(buffer, nullptr);
            // Any failed read counts as the end of the track. The buffer already obtained is then
            // pushed empty with the EOS flag, which tells the decoder to give out what it still
            // holds; without it the last frames would not come and the loop would end on its idle
            // limit.
            if (OH_AVDemuxer_ReadSampleBuffer(session.demuxer, session.track, buffer) != AV_ERR_OK) {
                const OH_AVCodecBufferAttr end = {0, 0, 0, AVCODEC_BUFFER_FLAGS_EOS};
                ASSERT_EQ(OH_AVBuffer_SetBufferAttr(buffer, &end), AV_ERR_OK);
                input_ended = true;
            }
            ASSERT_EQ(OH_AudioCodec_PushInputBuffer(session.codec, index), AV_ERR_OK);
        }
        // The same index variable is reused, which is fine because the input buffer it named has
        // been pushed by now.
        const OH_AVErrCode answer = OH_AudioCodec_QueryOutputBuffer(session.codec, &index, kQueryTimeoutUs);
        if (answer != AV_ERR_TRY_AGAIN_LATER) decoding.answers.push_back(answer);
        // This answer brings no buffer. The new description is read at once because the next
        // output buffer must be interpreted with it, and the pass itself counts as idle.
        if (answer == AV_ERR_STREAM_CHANGED) {
            described = read_description(session.codec);
            decoding.descriptions.push_back(described);
        } else if (answer == AV_ERR_OK) {
            OH_AVBuffer *buffer = OH_AudioCodec_GetOutputBuffer(session.codec, index);
            ASSERT_NE(buffer, nullptr);
            OH_AVCodecBufferAttr attr = {};
            ASSERT_EQ(OH_AVBuffer_GetBufferAttr(buffer, &attr), AV_ERR_OK);
            // The ternary gives 4 for anything but 16-bit, so the next line rejects unknown
            // formats before the width is used. The channel check then comes ahead of the modulo,
            // which would otherwise divide by zero.
            const int bytes_per_sample = described.sample_format == SAMPLE_S16LE ? 2 : 4;
            ASSERT_TRUE(described.sample_format == SAMPLE_S16LE || described.sample_format == SAMPLE_F32LE);
            ASSERT_GT(described.channels, 0);
            ASSERT_EQ(attr.size % (bytes_per_sample * described.channels), 0);
            // A buffer may carry just the EOS flag and no data. Its address is then not asked for,
            // and the loop below does not run.
            const uint8_t *bytes = attr.size > 0 ? OH_AVBuffer_GetAddr(buffer) + attr.offset : nullptr;
            for (int32_t at = 0; at < attr.size; at += bytes_per_sample) {
                if (bytes_per_sample == 2) {
                    int16_t value = 0;
                    // Copied instead of read through a cast pointer, since the byte address need
                    // not be aligned for the sample type.
                    std::memcpy(&value, bytes + at, sizeof value);
                    // The scale ffmpeg uses from 16-bit to float: 16384 becomes 0.5 and -32768
                    // becomes -1.0. Dividing by a power of two is exact in float, so the bit
                    // comparison still holds.
                    decoding.samples.push_back(value / 32768.0f);
                } else {
                    float value = 0;
                    std::memcpy(&value, bytes + at, sizeof value);
                    decoding.samples.push_back(value);
                }
            }
            decoding.buffers.push_back({described, attr.size / (bytes_per_sample * described.channels), attr.flags});
            // Set from the flags of a buffer whose samples are already stored, so data that
            // arrives together with the EOS flag is counted.
            decoding.ended = (attr.flags & AVCODEC_BUFFER_FLAGS_EOS) != 0;
            // Gives the buffer back to the decoder. The samples were copied above, so nothing
            // refers to its memory afterwards.
            ASSERT_EQ(OH_AudioCodec_FreeOutputBuffer(session.codec, index), AV_ERR_OK);
        } else {
            // Any answer besides a buffer, a format change or "try later" is a decoder error and
            // fails the test here.
            ASSERT_EQ(answer, AV_ERR_TRY_AGAIN_LATER);
        }
        // Judged by samples alone: a pass that fed a packet but got nothing back is idle too.
        // Passes adding 0, 0, 1024 and 0 samples give idle counts 1, 2, 0 and 1, and a maximum of
        // 2.
        idle = decoding.samples.size() == before ? idle + 1 : 0;
        if (idle > decoding.max_idle_passes) decoding.max_idle_passes = idle;
    }
}

// Opens the whole file and decodes one track with the loop.
void decode_file(const std::string &path, uint32_t track, Decoding &decoding) {
    Fd file(path);
    ASSERT_GE(file.fd, 0);
    OH_AVSource *source = OH_AVSource_CreateWithFD(file.fd, 0, file_size(path));
    ASSERT_NE(source, nullptr) << path;
    {
        // The inner block ends the session before the source it reads from is destroyed, whether
        // or not the loop ran.
        Session session;
        start_session(source, track, session);
        if (!testing::Test::HasFatalFailure()) run_loop(session, decoding);
    }
    OH_AVSource_Destroy(source);
}

// ---------------------------------------------------------------------------

TEST(MediaSource, ReadsOnlyTheGivenRangeOfTheDescriptor) {
    // The WAV is embedded between two stretches of text in one file, and the source is given just
    // its range. Reading before the range, past it, or from the descriptor's current position
    // would change or spoil the decoded samples.
    const std::string wav = scratch("embedded.wav");
    // Written to a pipe, the WAV header leaves its sizes open, so the reader
    // would take anything after the range as more samples.
    ASSERT_TRUE(ffmpeg("-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0.25*sin(2*PI*660*t):s=22050:d=1' "
                       "-c:a pcm_s16le -f wav - > '" + wav + "'"));
    const std::string payload = read_bytes(wav);
    ASSERT_GT(payload.size(), 44u);
    std::string junk;
    while (junk.size() < 5000) junk += "Not a media file, only text around the embedded one. ";
    const std::string container = scratch("container.bin");
    // The text is 53 characters long and is repeated until it reaches 5000, so 95 copies make 5035
    // bytes. The WAV therefore starts at offset 5035, and 3001 bytes of text follow it.
    write_bytes(container, junk + payload + junk.substr(0, 3001));
    const std::vector<float> expected = reference_samples(wav);

    Fd file(container);
    ASSERT_GE(file.fd, 0);
    // Moves the shared file position to a place inside the leading text. The check for 17 at the
    // end shows that the source neither depended on the position nor moved it.
    ASSERT_EQ(::lseek(file.fd, 17, SEEK_SET), 17);
    OH_AVSource *source = OH_AVSource_CreateWithFD(file.fd, static_cast<int64_t>(junk.size()),
                                                   static_cast<int64_t>(payload.size()));
    ASSERT_NE(source, nullptr);
    Decoding decoding;
    {
        Session session;
        start_session(source, 0, session);
        ASSERT_FALSE(HasFatalFailure());
        run_loop(session, decoding);
    }
    // The session has ended with its block, so at this point nothing uses the source any more.
    EXPECT_EQ(OH_AVSource_Destroy(source), AV_ERR_OK);
    ASSERT_TRUE(decoding.ended);
    // 16-bit PCM stays 16-bit in the output; the loop does the conversion to float.
    EXPECT_EQ(decoding.descriptions.front(), (OutputFormat{22050, 2, SAMPLE_S16LE}));
    expect_same_samples(decoding.samples, expected);
    // Read with pread only, and left open.
    EXPECT_EQ(::lseek(file.fd, 0, SEEK_CUR), 17);
    EXPECT_NE(::fcntl(file.fd, F_GETFD), -1);
    // The text before and after the WAV is no media.
    EXPECT_EQ(OH_AVSource_CreateWithFD(file.fd, 0, static_cast<int64_t>(junk.size())), nullptr);
    // A range can also start past the media: this one covers exactly the 3001 bytes of trailing
    // text.
    EXPECT_EQ(OH_AVSource_CreateWithFD(file.fd, static_cast<int64_t>(junk.size() + payload.size()), 3001), nullptr);
}

TEST(MediaSource, RefusesWhatIsNoMediaOrNoRange) {
    std::string junk;
    while (junk.size() < 5000) junk += "Not a media file, only text around the embedded one. ";
    const std::string path = scratch("junk.bin");
    write_bytes(path, junk);
    Fd file(path);
    Fd directory(scratch_dir(), O_RDONLY | O_DIRECTORY);
    // Both descriptors must be open, otherwise the null results below could come from a failed
    // open instead of the refusals under test.
    ASSERT_GE(file.fd, 0);
    ASSERT_GE(directory.fd, 0);
    const int64_t size = static_cast<int64_t>(junk.size());
    struct Case {
        const char *what;
        int fd;
        int64_t offset;
        int64_t size;
    };
    const Case cases[] = {
        {"text only", file.fd, 0, size},  {"no descriptor", -1, 0, size},
        {"negative offset", file.fd, -1, size}, {"empty range", file.fd, 0, 0},
        {"negative size", file.fd, 0, -5},      {"a directory", directory.fd, 0, 4096},
    };
    for (const Case &c : cases) {
        // The first case has a valid range and fails on content; the others fail on the
        // descriptor, the offset or the size. Destroying null just answers an error, so the
        // cleanup needs no check and still releases a source that was wrongly given.
        OH_AVSource *source = OH_AVSource_CreateWithFD(c.fd, c.offset, c.size);
        EXPECT_EQ(source, nullptr) << c.what;
        OH_AVSource_Destroy(source);
    }
}

// ---------------------------------------------------------------------------

struct FileCase {
    // Becomes the suffix of the test's name, so it must be unique within the suite and use only
    // letters and digits.
    const char *name;
    const char *file;
    // A bare pointer into one of the namespace-level strings below, which live as long as the
    // process and so outlast the parameters.
    const char *make;  // ffmpeg arguments before the output file
    // What the decoder must describe, which can differ from the sample format stored in the file.
    OutputFormat format;
};

void PrintTo(const FileCase &c, std::ostream *out) { *out << c.name; }

// Left open inside the shell's single quote, right after "s=". Each user appends the rate, the
// duration and the closing quote, as in "44100:d=3'". The two channels carry different tones, so
// swapped channels show up as wrong samples.
constexpr const char *kStereo = "-f lavfi -i 'aevalsrc=0.45*sin(2*PI*440*t)+0.04*random(0)|0.3*sin(2*PI*587*t+1):s=";

class DecodesLikeFfmpeg : public testing::TestWithParam<FileCase> {};

// Passes in a row that give no samples: a few, and while libavcodec's frame
// threads fill up (FLAC: one packet each, one per CPU the process may run on
// and at most 8, before the first frame comes) one per thread but one.
int most_idle_passes() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::max(3, std::min(cpus, 8) - 1);
}

TEST_P(DecodesLikeFfmpeg, WholeFile) {
    const FileCase &c = GetParam();
    const std::string path = scratch(c.file);
    ASSERT_TRUE(ffmpeg(std::string(c.make) + " '" + path + "'")) << c.make;
    const std::vector<float> expected = reference_samples(path);
    Decoding decoding;
    decode_file(path, 0, decoding);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(decoding.ended);
    // Described right from the start: no format change on the way.
    EXPECT_EQ(decoding.descriptions, std::vector<OutputFormat>{c.format});
    EXPECT_LE(decoding.max_idle_passes, most_idle_passes());
    expect_same_samples(decoding.samples, expected);
}

// Unlike kStereo this already closes its quote, so users add just encoder options. Each of the six
// channels has its own frequency, which makes a wrong channel order visible.
const std::string kSixChannels =
    "-f lavfi -i 'aevalsrc=0.3*sin(2*PI*300*t)|0.3*sin(2*PI*500*t)|0.1*sin(2*PI*700*t)|"
    "0.2*sin(2*PI*900*t)|0.05*sin(2*PI*50*t)|0.2*sin(2*PI*1100*t)+0.02*random(1):s=48000:d=2:c=5.1'";
const std::string kMp3 = std::string(kStereo) + "44100:d=3' -c:a libmp3lame -b:a 128k";
// The s32 sample format makes the FLAC encoder store 24-bit samples. These don't fit 16-bit
// output, so the decoder is expected to give float.
const std::string kFlac24 = std::string(kStereo) + "48000:d=2' -c:a flac -sample_fmt s32";
const std::string kOpus = std::string(kStereo) + "48000:d=2' -c:a libopus -b:a 64k";
const std::string kAac51 = kSixChannels + " -c:a aac -b:a 256k";
const std::string kVorbis = std::string(kStereo) + "32000:d=2' -c:a libvorbis";
// Eight-bit input fits 16-bit output without loss, so this case expects SAMPLE_S16LE, whereas the
// wider PCM formats below expect float.
const std::string kU8 = std::string(kStereo) + "8000:d=1' -c:a pcm_u8";
const std::string kS32 = std::string(kStereo) + "16000:d=1' -c:a pcm_s32le";
const std::string kF64 = std::string(kStereo) + "16000:d=1' -c:a pcm_f64le";
const std::string kS64 = std::string(kStereo) + "16000:d=1' -c:a pcm_s64le";

INSTANTIATE_TEST_SUITE_P(
    Codecs, DecodesLikeFfmpeg,
    testing::Values(FileCase{"Mp3", "gapless.mp3", kMp3.c_str(), {44100, 2, SAMPLE_F32LE}},
                    FileCase{"Flac24", "deep.flac", kFlac24.c_str(), {48000, 2, SAMPLE_F32LE}},
                    FileCase{"Opus", "speech.opus", kOpus.c_str(), {48000, 2, SAMPLE_F32LE}},
                    FileCase{"Aac51", "surround.m4a", kAac51.c_str(), {48000, 6, SAMPLE_F32LE}},
                    FileCase{"Vorbis", "music.ogg", kVorbis.c_str(), {32000, 2, SAMPLE_F32LE}},
                    FileCase{"WavU8", "u8.wav", kU8.c_str(), {8000, 2, SAMPLE_S16LE}},
                    FileCase{"WavS32", "s32.wav", kS32.c_str(), {16000, 2, SAMPLE_F32LE}},
                    FileCase{"WavF64", "f64.wav", kF64.c_str(), {16000, 2, SAMPLE_F32LE}},
                    FileCase{"WavS64", "s64.wav", kS64.c_str(), {16000, 2, SAMPLE_F32LE}}),
    [](const testing::TestParamInfo<FileCase> &param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------

TEST(MediaTracks, VideoFirstThenAudio) {
    const std::string path = scratch("movie.mp4");
    // The order of the map options fixes the track numbers: video is track 0 and audio is track 1.
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10:d=1 -f lavfi -i sine=f=440:sample_rate=22050:d=1 "
                       "-map 0:v -map 1:a -c:v libx264 -pix_fmt yuv420p -c:a aac -ac 2 '" + path + "'"));
    Fd file(path);
    ASSERT_GE(file.fd, 0);
    OH_AVSource *source = OH_AVSource_CreateWithFD(file.fd, 0, file_size(path));
    ASSERT_NE(source, nullptr);

    OH_AVFormat *whole = OH_AVSource_GetSourceFormat(source);
    ASSERT_NE(whole, nullptr);
    int32_t tracks = 0;
    int64_t duration = 0;
    EXPECT_TRUE(OH_AVFormat_GetIntValue(whole, OH_MD_KEY_TRACK_COUNT, &tracks));
    EXPECT_EQ(tracks, 2);
    EXPECT_TRUE(OH_AVFormat_GetLongValue(whole, OH_MD_KEY_DURATION, &duration));
    // In microseconds. The clip is one second long, but AAC works in frames of 1024 samples, about
    // 46 ms at 22050 Hz, so its padding can lengthen the file a little.
    EXPECT_GE(duration, 900000);
    EXPECT_LE(duration, 1200000);
    OH_AVFormat_Destroy(whole);

    OH_AVFormat *video = OH_AVSource_GetTrackFormat(source, 0);
    OH_AVFormat *audio = OH_AVSource_GetTrackFormat(source, 1);
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    // Tracks count from zero, so with two of them index 2 is the first that doesn't exist.
    EXPECT_EQ(OH_AVSource_GetTrackFormat(source, 2), nullptr);
    int32_t type = -1;
    const char *mime = nullptr;
    EXPECT_TRUE(OH_AVFormat_GetIntValue(video, OH_MD_KEY_TRACK_TYPE, &type));
    EXPECT_EQ(type, MEDIA_TYPE_VID);
    EXPECT_TRUE(OH_AVFormat_GetStringValue(video, OH_MD_KEY_CODEC_MIME, &mime));
    EXPECT_STREQ(mime, "video/avc");
    EXPECT_TRUE(OH_AVFormat_GetIntValue(audio, OH_MD_KEY_TRACK_TYPE, &type));
    EXPECT_EQ(type, MEDIA_TYPE_AUD);
    EXPECT_TRUE(OH_AVFormat_GetStringValue(audio, OH_MD_KEY_CODEC_MIME, &mime));
    EXPECT_STREQ(mime, OH_AVCODEC_MIMETYPE_AUDIO_AAC);
    int32_t rate = 0;
    int32_t channels = 0;
    EXPECT_TRUE(OH_AVFormat_GetIntValue(audio, OH_MD_KEY_AUD_SAMPLE_RATE, &rate));
    EXPECT_TRUE(OH_AVFormat_GetIntValue(audio, OH_MD_KEY_AUD_CHANNEL_COUNT, &channels));
    EXPECT_EQ(rate, 22050);
    EXPECT_EQ(channels, 2);
    // A key of another type, or none, leaves the output alone.
    int32_t untouched = 77;
    const char *text = "untouched";
    EXPECT_FALSE(OH_AVFormat_GetStringValue(audio, OH_MD_KEY_TRACK_TYPE, &text));
    EXPECT_FALSE(OH_AVFormat_GetIntValue(audio, OH_MD_KEY_CODEC_MIME, &untouched));
    EXPECT_FALSE(OH_AVFormat_GetIntValue(audio, OH_MD_KEY_TRACK_COUNT, &untouched));
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(untouched, 77);
    OH_AVFormat_Destroy(audio);
    OH_AVFormat_Destroy(video);

    // The audio track past the video packets, and the video track refused
    // while it is not selected.
    Decoding decoding;
    {
        Session session;
        start_session(source, 1, session);
        ASSERT_FALSE(HasFatalFailure());
        // The first packet is fed by hand so that the read can be inspected. run_loop then goes on
        // with the second, and the full comparison at the end still covers the whole track.
        uint32_t index = 0;
        ASSERT_EQ(OH_AudioCodec_QueryInputBuffer(session.codec, &index, kQueryTimeoutUs), AV_ERR_OK);
        OH_AVBuffer *buffer = OH_AudioCodec_GetInputBuffer(session.codec, index);
        // The refused read must not use up anything: the same buffer takes the first audio packet
        // on the next line, and losing a packet here would break the sample comparison.
        EXPECT_NE(OH_AVDemuxer_ReadSampleBuffer(session.demuxer, 0, buffer), AV_ERR_OK);
        ASSERT_EQ(OH_AVDemuxer_ReadSampleBuffer(session.demuxer, 1, buffer), AV_ERR_OK);
        OH_AVCodecBufferAttr attr = {};
        ASSERT_EQ(OH_AVBuffer_GetBufferAttr(buffer, &attr), AV_ERR_OK);
        EXPECT_GT(attr.size, 0);
        // After the read the buffer's capacity is exactly the packet's size.
        EXPECT_EQ(attr.size, OH_AVBuffer_GetCapacity(buffer));
        EXPECT_NE(attr.flags & AVCODEC_BUFFER_FLAGS_SYNC_FRAME, 0u);
        ASSERT_EQ(OH_AudioCodec_PushInputBuffer(session.codec, index), AV_ERR_OK);
        run_loop(session, decoding);
    }
    OH_AVSource_Destroy(source);
    ASSERT_TRUE(decoding.ended);
    // The reference maps the first audio stream, so the video in the file does not enter the
    // comparison.
    expect_same_samples(decoding.samples, reference_samples(path));
}

// ---------------------------------------------------------------------------

// Each AV_ERR_STREAM_CHANGED comes once, right before the first buffer of the
// new format; the last buffer carries the EOS flag and nothing follows it.
void expect_status_contract(const Decoding &decoding) {
    // Works on what run_loop recorded. For answers changed, ok, ok it expects two descriptions:
    // the one read after Start and the one read at the change.
    ASSERT_TRUE(decoding.ended);
    ASSERT_FALSE(decoding.buffers.empty());
    size_t changes = 0;
    for (size_t i = 0; i < decoding.answers.size(); ++i) {
        if (decoding.answers[i] != AV_ERR_STREAM_CHANGED) continue;
        ++changes;
        // A change as the last answer would announce a format that no buffer ever used.
        ASSERT_LT(i + 1, decoding.answers.size());
        // Timeouts are left out of the recorded answers, so the decoder may still make the caller
        // wait between a change and its buffer. Two changes in a row fail.
        EXPECT_EQ(decoding.answers[i + 1], AV_ERR_OK) << "answer " << i;
    }
    EXPECT_EQ(changes + 1, decoding.descriptions.size());
    // A change must alter at least one field; announcing the same format again counts as an error.
    for (size_t i = 1; i < decoding.descriptions.size(); ++i) {
        EXPECT_FALSE(decoding.descriptions[i] == decoding.descriptions[i - 1]) << "description " << i;
    }
    // Written as i + 1 < size because size() - 1 would wrap around on an empty vector.
    for (size_t i = 0; i + 1 < decoding.buffers.size(); ++i) {
        EXPECT_EQ(decoding.buffers[i].flags & AVCODEC_BUFFER_FLAGS_EOS, 0u) << "buffer " << i;
    }
    EXPECT_NE(decoding.buffers.back().flags & AVCODEC_BUFFER_FLAGS_EOS, 0u);
}

TEST(AudioCodecContract, AnnouncesTheRealFormatWhenTheConfigurationGuessedWrong) {
    const std::string path = scratch("stereo.mp3");
    ASSERT_TRUE(ffmpeg(kMp3 + " '" + path + "'"));
    Fd file(path);
    ASSERT_GE(file.fd, 0);
    OH_AVSource *source = OH_AVSource_CreateWithFD(file.fd, 0, file_size(path));
    ASSERT_NE(source, nullptr);
    // Only what a caller could say about the track itself, and wrongly so.
    OH_AVFormat *guess = OH_AVFormat_Create();
    // The codec type is right and must be, since it selects the decoder. The rate and channel
    // count contradict the stream, which is 44100 Hz stereo.
    OH_AVFormat_SetStringValue(guess, OH_MD_KEY_CODEC_MIME, OH_AVCODEC_MIMETYPE_AUDIO_MPEG);
    OH_AVFormat_SetIntValue(guess, OH_MD_KEY_AUD_SAMPLE_RATE, 8000);
    OH_AVFormat_SetIntValue(guess, OH_MD_KEY_AUD_CHANNEL_COUNT, 1);
    Decoding decoding;
    {
        Session session;
        start_session(source, 0, session, guess);
        ASSERT_FALSE(HasFatalFailure());
        run_loop(session, decoding);
    }
    // start_session destroys only the format it fetched itself, so this one is released here.
    OH_AVFormat_Destroy(guess);
    OH_AVSource_Destroy(source);
    expect_status_contract(decoding);
    EXPECT_EQ(decoding.descriptions,
              (std::vector<OutputFormat>{{8000, 1, SAMPLE_F32LE}, {44100, 2, SAMPLE_F32LE}}));
    // The correction has to come before the first buffer, or that buffer would be read as 8000 Hz
    // mono.
    ASSERT_EQ(decoding.answers.front(), AV_ERR_STREAM_CHANGED);
    EXPECT_LE(decoding.max_idle_passes, 3);
    expect_same_samples(decoding.samples, reference_samples(path));
}

TEST(AudioCodecContract, AnnouncesEachChangeWithinTheStream) {
    // Two MP3 streams back to back: 44.1 kHz mono, then 48 kHz stereo.
    const std::string first = scratch("first.mp3");
    const std::string second = scratch("second.mp3");
    // Without the Xing header the file holds plain audio frames. Its frame count would describe
    // one part alone, and the second file's header would end up in the middle of the joined
    // stream.
    ASSERT_TRUE(ffmpeg("-f lavfi -i 'sine=f=440:sample_rate=44100:d=1' -c:a libmp3lame -write_xing 0 '" + first +
                       "'"));
    ASSERT_TRUE(ffmpeg("-f lavfi -i 'aevalsrc=0.3*sin(2*PI*300*t)|0.3*sin(2*PI*500*t):s=48000:d=1' "
                       "-c:a libmp3lame -write_xing 0 '" + second + "'"));
    const std::string joined = scratch("joined.mp3");
    // Joining the bytes gives a playable stream because every MP3 frame has a header with its own
    // rate and channel mode.
    write_bytes(joined, read_bytes(first) + read_bytes(second));
    Decoding decoding;
    decode_file(joined, 0, decoding);
    ASSERT_FALSE(HasFatalFailure());
    expect_status_contract(decoding);
    ASSERT_GE(decoding.descriptions.size(), 2u);
    EXPECT_EQ(decoding.descriptions.back(), (OutputFormat{48000, 2, SAMPLE_F32LE}));
    // The rates the parts were made with; the samples per channel count as
    // ffprobe's decoding of the joined file reports them frame by frame (the
    // decoder loses the first frame after the join either way).
    const std::vector<int32_t> rates = {44100, 48000};
    std::vector<int32_t> channels;
    std::vector<int64_t> frames;
    for (size_t i = 0; i < decoding.buffers.size(); ++i) {
        const OutputFormat &format = decoding.buffers[i].format;
        // Opens a new run at the first buffer and wherever the format differs from the buffer
        // before. The first pass therefore pushes an entry, and frames.back() below is valid.
        if (i == 0 || !(format == decoding.buffers[i - 1].format)) {
            // frames.size() is the index of the run about to open: 0 expects 44100, and 1 expects
            // 48000. Capping it at the last rate keeps at() from throwing if there are more runs
            // than expected, so the comparisons at the end can report them.
            EXPECT_EQ(format.rate, rates.at(std::min(frames.size(), rates.size() - 1)));
            channels.push_back(format.channels);
            frames.push_back(0);
        }
        frames.back() += decoding.buffers[i].frames;
    }
    std::vector<int32_t> expected_channels;
    std::vector<int64_t> expected_frames;
    const std::string listing = joined + ".frames.csv";
    // Prints one line for each decoded frame, such as "nb_samples=1152|channels=1"; p=0 leaves out
    // the section name.
    ASSERT_EQ(std::system(("timeout -k 5 120 '" VESPER_FFPROBE "' -v quiet -select_streams a:0 "
                           "-show_entries frame=channels,nb_samples -of compact=p=0 '" + joined + "' > '" + listing +
                           "' </dev/null").c_str()),
              0);
    std::istringstream lines(read_bytes(listing));
    for (std::string line; std::getline(lines, line);) {
        const size_t samples_at = line.find("nb_samples=");
        const size_t channels_at = line.find("channels=");
        ASSERT_NE(samples_at, std::string::npos) << line;
        ASSERT_NE(channels_at, std::string::npos) << line;
        // The offsets 11 and 9 are the lengths of "nb_samples=" and "channels=". The number
        // parsers stop at the separator, so the fields may come in either order.
        const int64_t samples = std::atoll(line.c_str() + samples_at + 11);
        const int32_t count = std::atoi(line.c_str() + channels_at + 9);
        // The listing has no sample rate, so runs are split by channel count. That gives the same
        // runs as above because the two parts differ in both.
        if (expected_channels.empty() || expected_channels.back() != count) {
            expected_channels.push_back(count);
            expected_frames.push_back(0);
        }
        expected_frames.back() += samples;
    }
    // Also checked against fixed values, so that ffprobe and the decoder can't agree on a wrong
    // split unnoticed.
    EXPECT_EQ(channels, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(channels, expected_channels);
    EXPECT_EQ(frames, expected_frames);
}

TEST(AudioCodecContract, AnswersAtOnceAfterTheEndAndRefusesAfterStop) {
    const std::string path = scratch("short.flac");
    ASSERT_TRUE(ffmpeg(kFlac24 + " '" + path + "'"));
    Fd file(path);
    ASSERT_GE(file.fd, 0);
    OH_AVSource *source = OH_AVSource_CreateWithFD(file.fd, 0, file_size(path));
    ASSERT_NE(source, nullptr);
    {
        Session session;
        start_session(source, 0, session);
        ASSERT_FALSE(HasFatalFailure());
        Decoding decoding;
        // Runs up to the EOS buffer and frees it, which leaves the decoder started but with
        // nothing more to take or give.
        run_loop(session, decoding);
        expect_status_contract(decoding);
        // Nothing can come any more, so a long timeout is not waited out.
        constexpr int64_t kLongTimeoutUs = 20000000;
        uint32_t index = 0;
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(OH_AudioCodec_QueryOutputBuffer(session.codec, &index, kLongTimeoutUs), AV_ERR_TRY_AGAIN_LATER);
        // A negative timeout sets no limit to the wait, so it too has to return once the end has
        // been delivered.
        EXPECT_EQ(OH_AudioCodec_QueryOutputBuffer(session.codec, &index, -1), AV_ERR_TRY_AGAIN_LATER);
        EXPECT_EQ(OH_AudioCodec_QueryInputBuffer(session.codec, &index, kLongTimeoutUs), AV_ERR_TRY_AGAIN_LATER);
        // Half of one long timeout: waiting out even a single 20-second query would fail, while a
        // slow machine keeps plenty of room.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
        // The loop has freed its output buffers, so no index names one that the caller holds.
        EXPECT_EQ(OH_AudioCodec_GetOutputBuffer(session.codec, 0), nullptr);

        EXPECT_EQ(OH_AudioCodec_Stop(session.codec), AV_ERR_OK);
        const OH_AVErrCode stopped = OH_AudioCodec_QueryOutputBuffer(session.codec, &index, kQueryTimeoutUs);
        EXPECT_NE(stopped, AV_ERR_OK);
        // A stopped decoder must not say "try later", or a feed-and-drain loop would keep polling
        // it.
        EXPECT_NE(stopped, AV_ERR_TRY_AGAIN_LATER);
        EXPECT_NE(OH_AudioCodec_QueryInputBuffer(session.codec, &index, kQueryTimeoutUs), AV_ERR_OK);
    }
    OH_AVSource_Destroy(source);
}

TEST(AudioCodecContract, RefusesWhatItCannotDo) {
    // The second argument asks for an encoder, which is refused even for a type that can be
    // decoded.
    EXPECT_EQ(OH_AudioCodec_CreateByMime(OH_AVCODEC_MIMETYPE_AUDIO_MPEG, true), nullptr);
    EXPECT_EQ(OH_AudioCodec_CreateByMime("audio/x-ffmpeg-no-such-codec", false), nullptr);
    EXPECT_EQ(OH_AudioCodec_CreateByMime("video/avc", false), nullptr);
    EXPECT_EQ(OH_AudioCodec_CreateByMime(nullptr, false), nullptr);
    // Any codec FFmpeg decodes is reachable by its name.
    OH_AVCodec *alac = OH_AudioCodec_CreateByMime("audio/x-ffmpeg-alac", false);
    EXPECT_NE(alac, nullptr);
    EXPECT_EQ(OH_AudioCodec_Destroy(alac), AV_ERR_OK);

    OH_AVCodec *codec = OH_AudioCodec_CreateByMime(OH_AVCODEC_MIMETYPE_AUDIO_RAW, false);
    ASSERT_NE(codec, nullptr);
    OH_AVFormat *format = OH_AVFormat_Create();
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_AUD_SAMPLE_RATE, 16000);
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_AUD_CHANNEL_COUNT, 1);
    // Only synchronous mode is offered.
    EXPECT_EQ(OH_AudioCodec_Configure(codec, format), AV_ERR_OPERATE_NOT_PERMIT);
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_ENABLE_SYNC_MODE, 1);
    // The same codec object accepts the format once the key is set, so the refused call before it
    // left the codec usable.
    EXPECT_EQ(OH_AudioCodec_Configure(codec, format), AV_ERR_OK);
    OH_AVFormat_Destroy(format);
    uint32_t index = 0;
    // Configured but neither prepared nor started, so the query is turned down even with a zero
    // timeout.
    EXPECT_EQ(OH_AudioCodec_QueryInputBuffer(codec, &index, 0), AV_ERR_INVALID_STATE);  // not started
    EXPECT_EQ(OH_AudioCodec_Destroy(codec), AV_ERR_OK);

    // Null handles get an error code instead of a crash. Session's destructor relies on this for
    // the codec and the demuxer when its setup failed early.
    EXPECT_EQ(OH_AudioCodec_Destroy(nullptr), AV_ERR_INVALID_VAL);
    EXPECT_EQ(OH_AudioCodec_QueryOutputBuffer(nullptr, &index, 0), AV_ERR_INVALID_VAL);
    EXPECT_EQ(OH_AVDemuxer_Destroy(nullptr), AV_ERR_INVALID_VAL);
    EXPECT_EQ(OH_AVSource_Destroy(nullptr), AV_ERR_INVALID_VAL);
    EXPECT_EQ(OH_AVBuffer_GetCapacity(nullptr), -1);
}

// ---------------------------------------------------------------------------

// The decode thread decodes while the caller holds buffers, and a seek (the
// demuxer's, then Flush and Start) in the middle of it drops everything from
// before: decoding from time 0 again gives the whole file, as ffmpeg decodes
// it. FLAC decodes on frame threads too.
TEST(AudioCodecDecodeThread, FlushAndSeekMidStreamThenDecodeTheWholeFileAgain) {
    const std::string path = scratch("seek.flac");
    ASSERT_TRUE(ffmpeg(kFlac24 + " '" + path + "'"));
    const std::vector<float> expected = reference_samples(path);
    Fd file(path);
    ASSERT_GE(file.fd, 0);
    OH_AVSource *source = OH_AVSource_CreateWithFD(file.fd, 0, file_size(path));
    ASSERT_NE(source, nullptr);
    {
        Session session;
        start_session(source, 0, session);
        ASSERT_FALSE(HasFatalFailure());
        // One output held while more packets go in and another output comes
        // (frame threads hold a few packets before the first frame).
        constexpr uint32_t kNone = UINT32_MAX;
        // The index of the first output, kept without freeing it. While it is set, the decoder
        // must go on working with its other buffers.
        uint32_t held = kNone;
        uint32_t index = 0;
        bool second = false;
        // The limit keeps a decoder that stops while a buffer is held from running the test
        // forever; the assertion after the loop then reports it.
        for (int pass = 0; pass < 64 && !second; ++pass) {
            if (OH_AudioCodec_QueryInputBuffer(session.codec, &index, kQueryTimeoutUs) == AV_ERR_OK) {
                OH_AVBuffer *buffer = OH_AudioCodec_GetInputBuffer(session.codec, index);
                ASSERT_NE(buffer, nullptr);
                ASSERT_EQ(OH_AVDemuxer_ReadSampleBuffer(session.demuxer, 0, buffer), AV_ERR_OK);
                ASSERT_EQ(OH_AudioCodec_PushInputBuffer(session.codec, index), AV_ERR_OK);
            }
            // Passes without a buffer just go on feeding. Frame threads need several packets in
            // flight before the first frame appears.
            if (OH_AudioCodec_QueryOutputBuffer(session.codec, &index, kQueryTimeoutUs) != AV_ERR_OK) continue;
            if (held == kNone) {
                held = index;
                ASSERT_NE(OH_AudioCodec_GetOutputBuffer(session.codec, held), nullptr);
            } else {
                // A buffer the caller still holds must not be handed out again under the same
                // index.
                EXPECT_NE(index, held);
                second = true;
            }
        }
        ASSERT_TRUE(second);

        // The demuxer moves first, so the packets read after the restart come from the start of
        // the file. Flush then drops the queued packets and both held outputs, and Start is needed
        // before the decoder takes input again.
        ASSERT_EQ(OH_AVDemuxer_SeekToTime(session.demuxer, 0, SEEK_MODE_PREVIOUS_SYNC), AV_ERR_OK);
        ASSERT_EQ(OH_AudioCodec_Flush(session.codec), AV_ERR_OK);
        EXPECT_EQ(OH_AudioCodec_GetOutputBuffer(session.codec, held), nullptr);  // dropped with the flush
        ASSERT_EQ(OH_AudioCodec_Start(session.codec), AV_ERR_OK);
        Decoding decoding;
        run_loop(session, decoding);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(decoding.ended);
        // One frame left over from before the seek, or one missing at the start, would change the
        // sample count or shift the values.
        expect_same_samples(decoding.samples, expected);

        // A time past the end is refused or lands where nothing follows.
        if (OH_AVDemuxer_SeekToTime(session.demuxer, 3600000, SEEK_MODE_PREVIOUS_SYNC) == AV_ERR_OK) {
            ASSERT_EQ(OH_AudioCodec_Flush(session.codec), AV_ERR_OK);
            ASSERT_EQ(OH_AudioCodec_Start(session.codec), AV_ERR_OK);
        }
        EXPECT_EQ(OH_AVDemuxer_SeekToTime(session.demuxer, -1, SEEK_MODE_PREVIOUS_SYNC), AV_ERR_INVALID_VAL);
        // Milliseconds become microseconds by a factor of 1000, which overflows for this value, so
        // it has to be rejected like a negative time.
        EXPECT_EQ(OH_AVDemuxer_SeekToTime(session.demuxer, INT64_MAX, SEEK_MODE_PREVIOUS_SYNC), AV_ERR_INVALID_VAL);
        EXPECT_EQ(OH_AVDemuxer_SeekToTime(nullptr, 0, SEEK_MODE_PREVIOUS_SYNC), AV_ERR_INVALID_VAL);
    }
    OH_AVSource_Destroy(source);
}

// The facts a source gives of itself and its audio track.
TEST(MediaSource, GivesTheTrackFactsItKnows) {
    const std::string path = scratch("facts.flac");
    ASSERT_TRUE(ffmpeg(kFlac24 + " '" + path + "'"));
    Fd file(path);
    ASSERT_GE(file.fd, 0);
    OH_AVSource *source = OH_AVSource_CreateWithFD(file.fd, 0, file_size(path));
    ASSERT_NE(source, nullptr);
    OH_AVFormat *whole = OH_AVSource_GetSourceFormat(source);
    OH_AVFormat *track = OH_AVSource_GetTrackFormat(source, 0);
    int64_t duration = 0;
    int64_t bitrate = 0;
    // Starts at -1 so that the expected zero proves the value was written.
    int64_t start = -1;
    int32_t sample_format = -1;
    EXPECT_TRUE(OH_AVFormat_GetLongValue(whole, OH_MD_KEY_DURATION, &duration));
    // Exact, since FLAC stores its sample count: 96000 samples at 48000 Hz are two seconds, given
    // in microseconds.
    EXPECT_EQ(duration, 2000000);
    EXPECT_TRUE(OH_AVFormat_GetLongValue(whole, OH_MD_KEY_BITRATE, &bitrate));
    EXPECT_GT(bitrate, 0);
    EXPECT_TRUE(OH_AVFormat_GetLongValue(track, OH_MD_KEY_TRACK_START_TIME, &start));
    EXPECT_EQ(start, 0);
    EXPECT_TRUE(OH_AVFormat_GetIntValue(track, OH_MD_KEY_AUDIO_SAMPLE_FORMAT, &sample_format));
    // The source reports how the file stores its samples. The decoder for the same kind of file
    // describes its output as float, so the two values differ on purpose.
    EXPECT_EQ(sample_format, SAMPLE_S24LE);
    OH_AVFormat_Destroy(track);
    OH_AVFormat_Destroy(whole);
    OH_AVSource_Destroy(source);
}

}  // namespace
