/*
 * Stands in for the platform's media API with small in-memory objects, so that audio decoding code
 * can be driven through success and failure without real media. A test fills script(), runs the
 * code, then looks in record() for what was called; reset() puts both back to their defaults.
 * Nothing is demuxed or decoded: a sample is filler bytes, and decoder output comes from a queue
 * in the script. The codec hands out fixed buffer numbers, and the number a query returns decides
 * which buffer, if any, the matching getter gives back.
 */
#include "fake_media.h"

#include <map>
#include <memory>
#include <string>

#include <multimedia/player_framework/native_avbuffer.h>
#include <multimedia/player_framework/native_avcodec_audiocodec.h>
#include <multimedia/player_framework/native_avcodec_base.h>
#include <multimedia/player_framework/native_avdemuxer.h>
#include <multimedia/player_framework/native_avformat.h>
#include <multimedia/player_framework/native_avsource.h>

// One map per value type, so a key stored as an int is not found by the long or string getter.
struct OH_AVFormat {
    std::map<std::string, int32_t> ints;
    std::map<std::string, int64_t> longs;
    std::map<std::string, std::string> strings;
};
struct OH_AVBuffer {
    std::vector<uint8_t> memory;
    OH_AVCodecBufferAttr attr = {0, 0, 0, 0};
    bool attr_fails = false;
};
struct OH_AVSource {
    int unused = 0;
};
struct OH_AVDemuxer {
    int reads = 0;
};
struct OH_AVCodec {
    OH_AVBuffer input;
    OH_AVBuffer output;
    // Claims four bytes in its attributes, but attr_fails makes reading them return an error.
    // Buffer number 98 leads here.
    OH_AVBuffer broken{{}, {0, 4, 0, 0}, true};
    fake_media::Description description;
    bool has_description = false;
};

namespace fake_media {

namespace {
// One pair for the whole process, used without a lock: calls from several threads at once would
// race.
Script current_script;
Record current_record;
}  // namespace

Script &script() { return current_script; }
Record &record() { return current_record; }
// Formats should be destroyed before this: destroying an older one afterwards still lowers the new
// record's live_formats.
void reset() {
    current_script = Script();
    current_record = Record();
}

}  // namespace fake_media

using fake_media::record;
using fake_media::script;

extern "C" {

const char *OH_MD_KEY_TRACK_COUNT = "track_count";
const char *OH_MD_KEY_TRACK_TYPE = "track_type";
const char *OH_MD_KEY_CODEC_MIME = "codec_mime";
const char *OH_MD_KEY_DURATION = "duration";
const char *OH_MD_KEY_AUD_SAMPLE_RATE = "sample_rate";
const char *OH_MD_KEY_AUD_CHANNEL_COUNT = "channel_count";
const char *OH_MD_KEY_AUDIO_SAMPLE_FORMAT = "audio_sample_format";
const char *OH_MD_KEY_ENABLE_SYNC_MODE = "enable_sync_mode";
const char *OH_MD_KEY_BITRATE = "bitrate";
const char *OH_MD_KEY_AUDIO_SAMPLES_PER_FRAME = "audio_samples_per_frame";
const char *OH_MD_KEY_TRACK_START_TIME = "track_start_time";
const char *OH_AVCODEC_MIMETYPE_AUDIO_MPEG = "audio/mpeg";
const char *OH_AVCODEC_MIMETYPE_AUDIO_AAC = "audio/mp4a-latm";
const char *OH_AVCODEC_MIMETYPE_AUDIO_FLAC = "audio/flac";
const char *OH_AVCODEC_MIMETYPE_AUDIO_VORBIS = "audio/vorbis";
const char *OH_AVCODEC_MIMETYPE_AUDIO_OPUS = "audio/opus";
const char *OH_AVCODEC_MIMETYPE_AUDIO_RAW = "audio/raw";

OH_AVFormat *OH_AVFormat_Create(void) {
    ++record().live_formats;
    return new OH_AVFormat();
}
// Null returns before the count changes, so live_formats is exactly the formats created and not
// yet destroyed since the last reset. Formats the fake makes for its callers are counted too,
// which exposes a leak.
void OH_AVFormat_Destroy(OH_AVFormat *format) {
    if (format == nullptr) return;
    --record().live_formats;
    delete format;
}
bool OH_AVFormat_SetIntValue(OH_AVFormat *format, const char *key, int32_t value) {
    if (format == nullptr || key == nullptr) return false;
    format->ints[key] = value;
    return true;
}
bool OH_AVFormat_SetLongValue(OH_AVFormat *format, const char *key, int64_t value) {
    if (format == nullptr || key == nullptr) return false;
    format->longs[key] = value;
    return true;
}
bool OH_AVFormat_SetStringValue(OH_AVFormat *format, const char *key, const char *value) {
    if (format == nullptr || key == nullptr || value == nullptr) return false;
    format->strings[key] = value;
    return true;
}
bool OH_AVFormat_GetIntValue(OH_AVFormat *format, const char *key, int32_t *out) {
    if (format == nullptr || key == nullptr || out == nullptr) return false;
    auto found = format->ints.find(key);
    if (found == format->ints.end()) return false;
    *out = found->second;
    return true;
}
bool OH_AVFormat_GetLongValue(OH_AVFormat *format, const char *key, int64_t *out) {
    if (format == nullptr || key == nullptr || out == nullptr) return false;
    auto found = format->longs.find(key);
    if (found == format->longs.end()) return false;
    *out = found->second;
    return true;
}
// The pointer handed out belongs to the stored string: it holds until the key is set again or the
// format is destroyed.
bool OH_AVFormat_GetStringValue(OH_AVFormat *format, const char *key, const char **out) {
    if (format == nullptr || key == nullptr || out == nullptr) return false;
    auto found = format->strings.find(key);
    if (found == format->strings.end()) return false;
    *out = found->second.c_str();
    return true;
}

OH_AVErrCode OH_AVBuffer_GetBufferAttr(OH_AVBuffer *buffer, OH_AVCodecBufferAttr *attr) {
    if (buffer == nullptr || attr == nullptr || buffer->attr_fails) return AV_ERR_INVALID_VAL;
    *attr = buffer->attr;
    return AV_ERR_OK;
}
OH_AVErrCode OH_AVBuffer_SetBufferAttr(OH_AVBuffer *buffer, const OH_AVCodecBufferAttr *attr) {
    if (buffer == nullptr || attr == nullptr) return AV_ERR_INVALID_VAL;
    buffer->attr = *attr;
    return AV_ERR_OK;
}
// A codec's input buffer starts with no memory, so this gives null and the capacity is 0 until a
// demuxer read fills it with 16 bytes.
uint8_t *OH_AVBuffer_GetAddr(OH_AVBuffer *buffer) {
    return buffer == nullptr || buffer->memory.empty() ? nullptr : buffer->memory.data();
}
int32_t OH_AVBuffer_GetCapacity(OH_AVBuffer *buffer) {
    return buffer == nullptr ? -1 : static_cast<int32_t>(buffer->memory.size());
}

// The descriptor is checked for its sign but never read, and a range that doesn't start at 0 is
// refused.
OH_AVSource *OH_AVSource_CreateWithFD(int32_t fd, int64_t offset, int64_t size) {
    if (script().source_fails || fd < 0 || offset != 0 || size <= 0) return nullptr;
    return new OH_AVSource();
}
// Logged by name like the other teardown calls, so that a test can compare the order in which
// objects were released. Null is logged as well.
OH_AVErrCode OH_AVSource_Destroy(OH_AVSource *source) {
    record().calls.push_back("OH_AVSource_Destroy");
    delete source;
    return AV_ERR_OK;
}
OH_AVFormat *OH_AVSource_GetSourceFormat(OH_AVSource *) {
    if (script().no_source_format) return nullptr;
    OH_AVFormat *format = OH_AVFormat_Create();
    // track_count overrides the real number, so a source can promise more tracks than it has: with
    // a count of 3 and one track, indexes 1 and 2 give a null format.
    const int32_t count = script().track_count.value_or(static_cast<int32_t>(script().tracks.size()));
    OH_AVFormat_SetIntValue(format, OH_MD_KEY_TRACK_COUNT, count);
    return format;
}
OH_AVFormat *OH_AVSource_GetTrackFormat(OH_AVSource *, uint32_t index) {
    if (index >= script().tracks.size() || !script().tracks[index].present) return nullptr;
    const fake_media::Track &track = script().tracks[index];
    OH_AVFormat *format = OH_AVFormat_Create();
    // A field the test left unset leaves its key out, which lets the caller's handling of a
    // missing key be tested.
    if (track.type) OH_AVFormat_SetIntValue(format, OH_MD_KEY_TRACK_TYPE, *track.type);
    if (track.mime) OH_AVFormat_SetStringValue(format, OH_MD_KEY_CODEC_MIME, track.mime->c_str());
    if (track.sample_rate) OH_AVFormat_SetIntValue(format, OH_MD_KEY_AUD_SAMPLE_RATE, *track.sample_rate);
    if (track.channel_count) OH_AVFormat_SetIntValue(format, OH_MD_KEY_AUD_CHANNEL_COUNT, *track.channel_count);
    return format;
}

OH_AVDemuxer *OH_AVDemuxer_CreateWithSource(OH_AVSource *source) {
    if (script().demuxer_fails || source == nullptr) return nullptr;
    return new OH_AVDemuxer();
}
OH_AVErrCode OH_AVDemuxer_Destroy(OH_AVDemuxer *demuxer) {
    record().calls.push_back("OH_AVDemuxer_Destroy");
    delete demuxer;
    return AV_ERR_OK;
}
OH_AVErrCode OH_AVDemuxer_SelectTrackByID(OH_AVDemuxer *, uint32_t index) {
    record().selected_track = index;
    return AV_ERR_OK;
}
// The limit counts per demuxer: with demux_samples at 2, two reads succeed and later ones return
// AV_ERR_UNKNOWN, leaving the sample's old bytes and attributes in place. The track asked for is
// recorded even then, and is not compared with the selected one.
OH_AVErrCode OH_AVDemuxer_ReadSampleBuffer(OH_AVDemuxer *demuxer, uint32_t index, OH_AVBuffer *sample) {
    record().demuxed_track = index;
    if (demuxer->reads >= script().demux_samples) return AV_ERR_UNKNOWN;
    ++demuxer->reads;
    sample->memory.assign(16, 0x5a);
    sample->attr = {0, 16, 0, AVCODEC_BUFFER_FLAGS_SYNC_FRAME};
    return AV_ERR_OK;
}

// Fails every time, but is logged first, so a test can tell that a seek was tried.
OH_AVErrCode OH_AVDemuxer_SeekToTime(OH_AVDemuxer *, int64_t, OH_AVSeekMode) {
    record().calls.push_back("OH_AVDemuxer_SeekToTime");
    return AV_ERR_UNKNOWN;
}

// The type is recorded before any refusal, so it can be checked even when no codec is made. The
// description is copied here; changing the script later doesn't affect this codec.
OH_AVCodec *OH_AudioCodec_CreateByMime(const char *mime, bool is_encoder) {
    record().created_mime = mime != nullptr ? mime : "(null)";
    if (script().no_codec || is_encoder) return nullptr;
    auto *codec = new OH_AVCodec();
    if (script().description) {
        codec->description = *script().description;
        codec->has_description = true;
    }
    return codec;
}
OH_AVErrCode OH_AudioCodec_Destroy(OH_AVCodec *codec) {
    record().calls.push_back("OH_AudioCodec_Destroy");
    delete codec;
    return AV_ERR_OK;
}
OH_AVErrCode OH_AudioCodec_Configure(OH_AVCodec *, const OH_AVFormat *format) {
    // record().sync_mode keeps its earlier value when the key is absent, which tells a missing key
    // from one set to 0.
    auto found = format->ints.find(OH_MD_KEY_ENABLE_SYNC_MODE);
    if (found != format->ints.end()) record().sync_mode = found->second;
    return static_cast<OH_AVErrCode>(script().configure_status);
}
OH_AVErrCode OH_AudioCodec_Prepare(OH_AVCodec *) { return static_cast<OH_AVErrCode>(script().prepare_status); }
OH_AVErrCode OH_AudioCodec_Start(OH_AVCodec *) { return static_cast<OH_AVErrCode>(script().start_status); }
OH_AVErrCode OH_AudioCodec_Stop(OH_AVCodec *) {
    record().calls.push_back("OH_AudioCodec_Stop");
    return AV_ERR_OK;
}
OH_AVErrCode OH_AudioCodec_Flush(OH_AVCodec *) {
    record().calls.push_back("OH_AudioCodec_Flush");
    return AV_ERR_OK;
}
// Null until the script supplies a description at creation or a kStreamChanged output brings one.
// The caller must destroy the format it gets.
OH_AVFormat *OH_AudioCodec_GetOutputDescription(OH_AVCodec *codec) {
    if (!codec->has_description) return nullptr;
    OH_AVFormat *format = OH_AVFormat_Create();
    const fake_media::Description &d = codec->description;
    if (d.sample_rate) OH_AVFormat_SetIntValue(format, OH_MD_KEY_AUD_SAMPLE_RATE, *d.sample_rate);
    if (d.channel_count) OH_AVFormat_SetIntValue(format, OH_MD_KEY_AUD_CHANNEL_COUNT, *d.channel_count);
    if (d.sample_format) OH_AVFormat_SetIntValue(format, OH_MD_KEY_AUDIO_SAMPLE_FORMAT, *d.sample_format);
    return format;
}

// Never waits: the timeout only raises the recorded maximum. Queued answers come first, true
// meaning a buffer is free, and input_busy decides once they run out. With answers {false, true}
// the first query says try again and the second gives buffer 3.
OH_AVErrCode OH_AudioCodec_QueryInputBuffer(OH_AVCodec *, uint32_t *index, int64_t timeout_us) {
    ++record().input_queries;
    if (timeout_us > record().longest_timeout_us) record().longest_timeout_us = timeout_us;
    auto &answers = script().input_answers;
    bool busy = script().input_busy;
    if (!answers.empty()) {
        busy = !answers.front();
        answers.pop_front();
    }
    if (busy) return AV_ERR_TRY_AGAIN_LATER;
    *index = 3;
    return AV_ERR_OK;
}
OH_AVBuffer *OH_AudioCodec_GetInputBuffer(OH_AVCodec *codec, uint32_t index) {
    if (script().null_input_buffer || index != 3) return nullptr;
    return &codec->input;
}
// The end-of-stream flag is read from the codec's single input buffer, whatever index is passed,
// so the attributes must be set before the push.
OH_AVErrCode OH_AudioCodec_PushInputBuffer(OH_AVCodec *codec, uint32_t) {
    ++record().pushes;
    if ((codec->input.attr.flags & AVCODEC_BUFFER_FLAGS_EOS) != 0) ++record().end_of_input_pushes;
    return AV_ERR_OK;
}
OH_AVErrCode OH_AudioCodec_QueryOutputBuffer(OH_AVCodec *codec, uint32_t *index, int64_t timeout_us) {
    ++record().output_queries;
    if (timeout_us > record().longest_timeout_us) record().longest_timeout_us = timeout_us;
    auto &outputs = script().outputs;
    if (outputs.empty()) return AV_ERR_TRY_AGAIN_LATER;
    // Copied because pop_front destroys the queued element. Each output is delivered once; an
    // empty queue means try again, not end of stream, which takes a kBuffer output carrying that
    // flag.
    fake_media::Output output = outputs.front();
    outputs.pop_front();
    switch (output.kind) {
        case fake_media::Output::kTryAgain:
            return AV_ERR_TRY_AGAIN_LATER;
        case fake_media::Output::kStreamChanged:
            // Replaces the whole description, so a field unset in the new one disappears from the
            // next format as well.
            codec->description = output.description;
            codec->has_description = true;
            return AV_ERR_STREAM_CHANGED;
        // The query succeeds, but GetOutputBuffer knows no buffer 99 and returns null.
        case fake_media::Output::kNullBuffer:
            *index = 99;
            return AV_ERR_OK;
        case fake_media::Output::kAttrFails:
            *index = 98;
            return AV_ERR_OK;
        case fake_media::Output::kBuffer:
            break;
    }
    // Filler before the payload shows up a reader that ignores the offset. With offset 4 and 6
    // bytes of data, memory holds 10 bytes while the attributes say size 6 at offset 4. The offset
    // must not be negative.
    codec->output.memory.assign(static_cast<size_t>(output.offset), 0xEE);
    codec->output.memory.insert(codec->output.memory.end(), output.bytes.begin(), output.bytes.end());
    codec->output.attr = {0, static_cast<int32_t>(output.bytes.size()), output.offset, output.flags};
    *index = 7;
    return AV_ERR_OK;
}
OH_AVBuffer *OH_AudioCodec_GetOutputBuffer(OH_AVCodec *codec, uint32_t index) {
    if (index == 7) return &codec->output;
    if (index == 98) return &codec->broken;
    return nullptr;
}
// Only counted, with no check of the index; comparing the total with the buffers delivered shows
// whether each was given back.
OH_AVErrCode OH_AudioCodec_FreeOutputBuffer(OH_AVCodec *, uint32_t) {
    ++record().freed_outputs;
    return AV_ERR_OK;
}

}  // extern "C"
