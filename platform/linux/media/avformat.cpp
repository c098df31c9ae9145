// Format objects (key-value maps), the API's key and MIME names, and the
// codec-to-MIME mapping the source and the decoders share.
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "media_internal.h"

extern "C" {

// Lookups compare the text and not the pointer, so a caller's own copy of a name matches too. The
// first five strings are repeated in kNamedCodecs and must stay equal to it: an MP3 track gets its
// name from the table, an MP2 track from this constant.
const char *OH_AVCODEC_MIMETYPE_AUDIO_MPEG = "audio/mpeg";
const char *OH_AVCODEC_MIMETYPE_AUDIO_AAC = "audio/mp4a-latm";
const char *OH_AVCODEC_MIMETYPE_AUDIO_FLAC = "audio/flac";
const char *OH_AVCODEC_MIMETYPE_AUDIO_VORBIS = "audio/vorbis";
const char *OH_AVCODEC_MIMETYPE_AUDIO_OPUS = "audio/opus";
const char *OH_AVCODEC_MIMETYPE_AUDIO_RAW = "audio/raw";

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

}  // extern "C"

namespace vesper::media {

namespace {

// Followed by FFmpeg's own codec name, this gives codecs without a table entry a MIME type that
// can be mapped back.
constexpr std::string_view kFfmpegMimePrefix = "audio/x-ffmpeg-";

struct NamedCodec {
    const char *mime;
    AVCodecID id;
};

// The MIME type's own codec; "audio/mpeg" also covers MP2 and MP1 tracks.
constexpr NamedCodec kNamedCodecs[] = {
    {"audio/mpeg", AV_CODEC_ID_MP3},    {"audio/mp4a-latm", AV_CODEC_ID_AAC}, {"audio/flac", AV_CODEC_ID_FLAC},
    {"audio/vorbis", AV_CODEC_ID_VORBIS}, {"audio/opus", AV_CODEC_ID_OPUS},
};

// The name prefix covers every sample layout, such as pcm_s16le and pcm_f32be, without a list to
// maintain. An id FFmpeg does not know counts as not PCM.
bool is_pcm_codec(AVCodecID id) {
    const AVCodecDescriptor *descriptor = avcodec_descriptor_get(id);
    return descriptor != nullptr && descriptor->type == AVMEDIA_TYPE_AUDIO &&
           std::strncmp(descriptor->name, "pcm_", 4) == 0;
}

// T decides which type the value is stored as, and find_value must ask for that same type. Setting
// an existing key replaces both its value and its type.
template <typename T>
bool set_value(OH_AVFormat *format, const char *key, T value) {
    if (format == nullptr || key == nullptr) return false;
    try {
        format->values.insert_or_assign(std::string(key), std::move(value));
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// Returns a pointer into the map, or null if the key is absent or holds another type; nothing is
// converted. Looking up by string_view builds no temporary string, so there is no allocation to
// fail.
template <typename T>
const T *find_value(const OH_AVFormat *format, const char *key) {
    if (format == nullptr || key == nullptr) return nullptr;
    const auto found = format->values.find(std::string_view(key));
    if (found == format->values.end()) return nullptr;
    return std::get_if<T>(&found->second);
}

}  // namespace

// Both settings are process-wide in libavutil, hence the once flag. The limit applies to each
// single allocation, not to their total.
void quiet_ffmpeg_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        // No buffer of an audio stream comes near this; without it, a
        // hundred-byte WAV whose INFO tag claims a size makes libavformat
        // allocate and zero gigabytes before it gives up.
        av_max_alloc(kMaxAllocationBytes);
    });
}

// The mapping loses detail: MP2 becomes "audio/mpeg", which maps back to MP3, and 24-bit PCM
// becomes "audio/raw", which maps back to 16-bit. The exact codec id survives only in attached
// codec parameters. An unknown id gives an empty string.
std::string audio_mime_for_codec(AVCodecID id) {
    if (id == AV_CODEC_ID_NONE) return {};
    if (id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP1) return OH_AVCODEC_MIMETYPE_AUDIO_MPEG;
    for (const NamedCodec &named : kNamedCodecs) {
        if (named.id == id) return named.mime;
    }
    if (is_pcm_codec(id)) return OH_AVCODEC_MIMETYPE_AUDIO_RAW;
    const AVCodecDescriptor *descriptor = avcodec_descriptor_get(id);
    if (descriptor == nullptr) return {};
    return std::string(kFfmpegMimePrefix) + descriptor->name;
}

AVCodecID audio_codec_for_mime(const char *mime) {
    if (mime == nullptr) return AV_CODEC_ID_NONE;
    for (const NamedCodec &named : kNamedCodecs) {
        if (std::strcmp(named.mime, mime) == 0) return named.id;
    }
    if (is_raw_audio_mime(mime)) return AV_CODEC_ID_PCM_S16LE;
    const std::string_view text(mime);
    if (text.substr(0, kFfmpegMimePrefix.size()) != kFfmpegMimePrefix) return AV_CODEC_ID_NONE;
    // The prefix check above keeps this offset inside the string, and the remainder is still
    // null-terminated as FFmpeg needs: "audio/x-ffmpeg-alac" looks up "alac".
    const AVCodecDescriptor *descriptor = avcodec_descriptor_get_by_name(mime + kFfmpegMimePrefix.size());
    // FFmpeg's names span all media types, so "audio/x-ffmpeg-h264" finds a descriptor but is
    // refused here.
    if (descriptor == nullptr || descriptor->type != AVMEDIA_TYPE_AUDIO) return AV_CODEC_ID_NONE;
    return descriptor->id;
}

bool is_pcm_audio_codec(AVCodecID id) { return is_pcm_codec(id); }

bool is_raw_audio_mime(const char *mime) {
    return mime != nullptr && std::strcmp(mime, OH_AVCODEC_MIMETYPE_AUDIO_RAW) == 0;
}

// Stores a deep copy that the format owns, reusing an earlier allocation. If copying fails the
// parameters are freed and reset to null, so a partial copy is never left behind; the time base
// changes only on success.
bool attach_codec_parameters(OH_AVFormat *format, const AVCodecParameters *parameters, AVRational time_base) {
    if (format->codec_parameters == nullptr) format->codec_parameters = avcodec_parameters_alloc();
    if (format->codec_parameters == nullptr) return false;
    if (avcodec_parameters_copy(format->codec_parameters, parameters) < 0) {
        avcodec_parameters_free(&format->codec_parameters);
        return false;
    }
    format->time_base = time_base;
    return true;
}

// A missing timestamp or unusable time base gives 0, which callers cannot tell from a real 0. With
// a time base of 1/48000, 1024 becomes 21333, rounded to nearest.
int64_t to_microseconds(int64_t timestamp, AVRational time_base) {
    if (timestamp == AV_NOPTS_VALUE || time_base.num <= 0 || time_base.den <= 0) return 0;
    return av_rescale_q(timestamp, time_base, kMicroseconds);
}

}  // namespace vesper::media

extern "C" {

OH_AVFormat *OH_AVFormat_Create(void) { return new (std::nothrow) OH_AVFormat(); }

void OH_AVFormat_Destroy(OH_AVFormat *format) {
    if (format == nullptr) return;
    // The parameters come from FFmpeg's allocator, so deleting the format would not release them.
    avcodec_parameters_free(&format->codec_parameters);
    delete format;
}

bool OH_AVFormat_SetIntValue(OH_AVFormat *format, const char *key, int32_t value) {
    return vesper::media::set_value(format, key, value);
}

bool OH_AVFormat_SetLongValue(OH_AVFormat *format, const char *key, int64_t value) {
    return vesper::media::set_value(format, key, value);
}

bool OH_AVFormat_SetStringValue(OH_AVFormat *format, const char *key, const char *value) {
    if (value == nullptr) return false;
    // The string is built before set_value enters its own try block, so this one keeps a failed
    // allocation from escaping through the C interface.
    try {
        return vesper::media::set_value(format, key, std::string(value));
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool OH_AVFormat_GetIntValue(OH_AVFormat *format, const char *key, int32_t *out) {
    const int32_t *value = vesper::media::find_value<int32_t>(format, key);
    if (value == nullptr || out == nullptr) return false;
    *out = *value;
    return true;
}

// A value stored with OH_AVFormat_SetIntValue is not widened: reading it here returns false and
// leaves the output untouched.
bool OH_AVFormat_GetLongValue(OH_AVFormat *format, const char *key, int64_t *out) {
    const int64_t *value = vesper::media::find_value<int64_t>(format, key);
    if (value == nullptr || out == nullptr) return false;
    *out = *value;
    return true;
}

// The returned text still belongs to the format. It must not be freed, and it is valid only until
// the key is set again or the format is destroyed.
bool OH_AVFormat_GetStringValue(OH_AVFormat *format, const char *key, const char **out) {
    const std::string *value = vesper::media::find_value<std::string>(format, key);
    if (value == nullptr || out == nullptr) return false;
    *out = value->c_str();
    return true;
}

}  // extern "C"
