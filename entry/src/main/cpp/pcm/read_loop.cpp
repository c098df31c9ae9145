// The feed-and-drain loop behind read: one input buffer fed from the demuxer
// and one decoded buffer drained per pass, until enough samples are queued,
// the stream ends, or the decoder stops answering.
//
// Progress is the decoder taking input or giving output, not new samples: a
// damaged region, or a run of packets that decode to nothing, can take many
// passes that add no samples while the stream goes on behind them. Only passes
// in which the decoder neither took a buffer nor gave one count as idle, and
// 41 of them in a row end the stream, so an empty read always means the end.
#include <multimedia/player_framework/native_avbuffer.h>
#include <multimedia/player_framework/native_avcodec_base.h>
#include <multimedia/player_framework/native_avformat.h>

#include <cmath>

#include "pcm_decoder.h"
#include "pcm_log.h"

namespace vesper::pcm {

namespace {

constexpr int64_t kQueryTimeoutUs = 2000000;
// Idle passes in a row (the decoder took nothing and gave nothing) before the
// loop gives up: the 41st ends it.
constexpr int kIdlePassLimit = 40;

// Moves one compressed sample into the decoder; a failed demuxer read, for
// whatever reason, ends the input. True when the decoder took a buffer (a
// sample or the end of input).
bool feed_one(PcmDecoder *decoder) {
    uint32_t index = 0;
    if (OH_AudioCodec_QueryInputBuffer(decoder->codec, &index, kQueryTimeoutUs) != AV_ERR_OK) return false;
    OH_AVBuffer *buffer = OH_AudioCodec_GetInputBuffer(decoder->codec, index);
    if (buffer == nullptr) return false;
    if (OH_AVDemuxer_ReadSampleBuffer(decoder->demuxer, static_cast<uint32_t>(decoder->track_index), buffer) ==
        AV_ERR_OK) {
        return OH_AudioCodec_PushInputBuffer(decoder->codec, index) == AV_ERR_OK;
    }
    const OH_AVCodecBufferAttr end_of_input = {0, 0, 0, AVCODEC_BUFFER_FLAGS_EOS};
    OH_AVBuffer_SetBufferAttr(buffer, &end_of_input);
    decoder->input_eos = true;
    return OH_AudioCodec_PushInputBuffer(decoder->codec, index) == AV_ERR_OK;
}

void take_new_output_format(PcmDecoder *decoder) {
    OH_AVFormat *output = OH_AudioCodec_GetOutputDescription(decoder->codec);
    if (output == nullptr) return;
    OH_AVFormat_GetIntValue(output, OH_MD_KEY_AUD_SAMPLE_RATE, &decoder->sample_rate);
    OH_AVFormat_GetIntValue(output, OH_MD_KEY_AUD_CHANNEL_COUNT, &decoder->channel_count);
    OH_AVFormat_GetIntValue(output, OH_MD_KEY_AUDIO_SAMPLE_FORMAT, &decoder->sample_format);
    OH_AVFormat_Destroy(output);
    PCM_LOG_INFO("输出格式变更 %{public}d Hz %{public}d ch fmt=%{public}d", decoder->sample_rate,
                 decoder->channel_count, decoder->sample_format);
}

// The first decoded buffer after a seek, whose first frame is at pts_us: the
// output starts at its first frame at or after the time sought, which may
// lie in a later buffer. The frames before it still pass through the
// conversion, where the filter takes them as its history.
void start_after_seek(PcmDecoder *decoder, int64_t pts_us) {
    const double ahead_us = static_cast<double>(decoder->skip_until_us) - static_cast<double>(pts_us);
    // Timestamps count whole microseconds: a frame within 1 us of the time
    // is at the time.
    const double frames = std::ceil((ahead_us - 1.0) * decoder->sample_rate / 1e6);
    decoder->phase = frames > 0.0 ? frames : 0.0;
    decoder->skip_until_us = -1;
}

// Converts one decoded buffer, if one comes in time. True when the decoder
// gave something: a buffer whose attributes could be read (whether or not it
// held samples that convert), or a new output format.
bool drain_one(PcmDecoder *decoder) {
    uint32_t index = 0;
    const OH_AVErrCode status = OH_AudioCodec_QueryOutputBuffer(decoder->codec, &index, kQueryTimeoutUs);
    if (status == AV_ERR_STREAM_CHANGED) {
        take_new_output_format(decoder);
        return true;
    }
    if (status != AV_ERR_OK) return false;
    OH_AVBuffer *buffer = OH_AudioCodec_GetOutputBuffer(decoder->codec, index);
    if (buffer == nullptr) return false;
    OH_AVCodecBufferAttr attributes = {0, 0, 0, 0};
    if (OH_AVBuffer_GetBufferAttr(buffer, &attributes) != AV_ERR_OK) {
        OH_AudioCodec_FreeOutputBuffer(decoder->codec, index);
        return false;
    }
    if (attributes.size >= 1) {
        const uint8_t *address = OH_AVBuffer_GetAddr(buffer);
        try {
            if (address != nullptr) {
                if (decoder->skip_until_us >= 0) start_after_seek(decoder, attributes.pts);
                convert_buffer(decoder, address + attributes.offset, attributes.size);
            }
        } catch (...) {
            // Out of memory: the buffer still goes back, or the decoder
            // would run out of them.
            OH_AudioCodec_FreeOutputBuffer(decoder->codec, index);
            throw;
        }
    }
    OH_AudioCodec_FreeOutputBuffer(decoder->codec, index);
    if ((attributes.flags & AVCODEC_BUFFER_FLAGS_EOS) != 0) {
        PCM_LOG_DEBUG("解码器给出流结束标志");
        if (decoder->held.active) {
            // The stream ends once the rest of the buffer is converted.
            decoder->held.ends = true;
        } else {
            decoder->output_eos = true;
            pcm_finish_stream(decoder);
        }
    }
    return true;
}

// One step of the held buffer; the stream ends after it if the buffer
// carried the end.
void convert_held_step(PcmDecoder *decoder) {
    if (pcm_convert_held(decoder) && decoder->held.ends) {
        decoder->held.ends = false;
        decoder->output_eos = true;
        pcm_finish_stream(decoder);
    }
}

}  // namespace

void pcm_decode_until(PcmDecoder *decoder, int32_t count) {
    const size_t wanted = count > 0 ? static_cast<size_t>(count) : 0;
    if (pcm_queued_samples(decoder) >= wanted || decoder->output_eos) return;
    int idle_passes = 0;
    for (;;) {
        if (decoder->held.active) {
            // The rest of a buffer that gives more samples than one step
            // makes comes before anything new is fed or drained.
            convert_held_step(decoder);
            idle_passes = 0;
            if (pcm_queued_samples(decoder) >= wanted || decoder->output_eos) return;
            continue;
        }
        const bool took_input = !decoder->input_eos && feed_one(decoder);
        const bool gave_output = drain_one(decoder);
        const size_t now = pcm_queued_samples(decoder);
        if (took_input || gave_output) {
            idle_passes = 0;
        } else if (idle_passes >= kIdlePassLimit) {
            PCM_LOG_WARN("解码连续 %{public}d 轮没有进展,放弃(已攒 %{public}zu 采样)", kIdlePassLimit, now);
            // A decoder that answers nothing for so long has stopped: the
            // stream ends here, and reads hand out what is queued, then
            // nothing. Coming back to it would make a later read wait as long
            // again, and an empty read that is not the end would tell the
            // caller the wrong thing.
            decoder->output_eos = true;
            pcm_finish_stream(decoder);
            return;
        } else {
            ++idle_passes;
        }
        if (now >= wanted || decoder->output_eos) return;
    }
}

}  // namespace vesper::pcm
