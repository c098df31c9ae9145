// Demuxers: the packets of the selected tracks of a source, moved whole (with
// their side data and flags) into the caller's input buffers.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "media_internal.h"

namespace vesper::media {

namespace {

void destroy_demuxer(OH_AVDemuxer *demuxer) {
    for (std::deque<AVPacket *> &queue : demuxer->pending) {
        for (AVPacket *packet : queue) av_packet_free(&packet);
    }
    av_packet_free(&demuxer->packet);
    delete demuxer;
}

// Frames per block of an ADPCM track in WAV, whose packets are whole blocks;
// 0 for any other track.
int wav_adpcm_frames_per_block(const AVFormatContext *format, const AVStream *stream) {
    AVCodecParameters *parameters = stream->codecpar;
    if (format->iformat == nullptr || std::strcmp(format->iformat->name, "wav") != 0) return 0;
    if (parameters->codec_id < AV_CODEC_ID_ADPCM_IMA_QT || parameters->codec_id >= AV_CODEC_ID_AMR_NB) return 0;
    if (parameters->block_align <= 0 || parameters->sample_rate <= 0) return 0;
    return std::max(0, av_get_audio_frame_duration2(parameters, parameters->block_align));
}

void fill_buffer(OH_AVBuffer *buffer, AVPacket *packet, const AVStream *stream, int64_t block_data_start,
                 int frames_per_block) {
    av_packet_unref(buffer->packet);
    av_packet_move_ref(buffer->packet, packet);
    buffer->time_base = stream->time_base;
    AVPacket *held = buffer->packet;
    if (block_data_start >= 0 && frames_per_block > 0 && held->pos >= block_data_start) {
        const int64_t block = (held->pos - block_data_start) / stream->codecpar->block_align;
        held->pts = av_rescale_q(block * frames_per_block, AVRational{1, stream->codecpar->sample_rate},
                                 stream->time_base);
        held->dts = held->pts;
    }
    const int64_t timestamp = held->pts != AV_NOPTS_VALUE ? held->pts : held->dts;
    buffer->attr.pts = to_microseconds(timestamp, stream->time_base);
    buffer->attr.size = held->size;
    buffer->attr.offset = 0;
    buffer->attr.flags = (held->flags & AV_PKT_FLAG_KEY) != 0 ? AVCODEC_BUFFER_FLAGS_SYNC_FRAME : 0;
}

// The track has no more samples: the buffer is left empty.
OH_AVErrCode end_of_track(OH_AVBuffer *buffer, int error) {
    av_packet_unref(buffer->packet);
    buffer->time_base = kMicroseconds;
    buffer->attr = OH_AVCodecBufferAttr{0, 0, 0, AVCODEC_BUFFER_FLAGS_EOS};
    return error == AVERROR_EOF ? AV_ERR_UNKNOWN : AV_ERR_IO;
}

// The seek of an ADPCM track in WAV, by the byte offset of the block that
// holds the time (the block after it for SEEK_MODE_NEXT_SYNC, the nearest
// block start for SEEK_MODE_CLOSEST_SYNC); a time past the end lands at the
// end of the data. FFmpeg's own seek is exact only for time 0, the start of
// the data.
OH_AVErrCode seek_wav_blocks(OH_AVDemuxer *demuxer, unsigned int index, int64_t millisecond, OH_AVSeekMode mode,
                             int frames_per_block) {
    AVFormatContext *format = demuxer->source->format;
    const AVStream *stream = format->streams[index];
    const AVCodecParameters *parameters = stream->codecpar;
    if (av_seek_frame(format, static_cast<int>(index), 0, AVSEEK_FLAG_BACKWARD) < 0) return AV_ERR_UNKNOWN;
    const int64_t data_start = avio_tell(format->pb);
    if (data_start < 0) return AV_ERR_UNKNOWN;
    // Whole blocks in the data, as the stream's duration or the file's size
    // gives them.
    int64_t blocks = (std::max<int64_t>(0, avio_size(format->pb) - data_start)) / parameters->block_align;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        const int64_t frames = av_rescale_q(stream->duration, stream->time_base, AVRational{1, parameters->sample_rate});
        blocks = std::min(blocks, (frames + frames_per_block - 1) / frames_per_block);
    }
    // The time in frames, with no overflow for any time up to INT64_MAX / 1000.
    const int64_t whole_seconds = millisecond / 1000;
    int64_t block = blocks;
    if (whole_seconds <= blocks * frames_per_block / parameters->sample_rate + 1) {
        const int64_t frame = whole_seconds * parameters->sample_rate +
                              (millisecond % 1000) * parameters->sample_rate / 1000;
        block = frame / frames_per_block;
        const int64_t within = frame % frames_per_block;
        if (mode == SEEK_MODE_NEXT_SYNC && within > 0) block += 1;
        if (mode == SEEK_MODE_CLOSEST_SYNC && 2 * within >= frames_per_block) block += 1;
        block = std::min(block, blocks);
    }
    if (avio_seek(format->pb, data_start + block * parameters->block_align, SEEK_SET) < 0) return AV_ERR_UNKNOWN;
    demuxer->block_data_start[index] = data_start;
    return AV_ERR_OK;
}

}  // namespace

}  // namespace vesper::media

extern "C" {

OH_AVDemuxer *OH_AVDemuxer_CreateWithSource(OH_AVSource *source) {
    if (source == nullptr) return nullptr;
    OH_AVDemuxer *demuxer = new (std::nothrow) OH_AVDemuxer();
    if (demuxer == nullptr) return nullptr;
    demuxer->source = source;
    const unsigned int tracks = source->format->nb_streams;
    try {
        demuxer->selected.assign(tracks, false);
        demuxer->pending.resize(tracks);
        demuxer->block_data_start.assign(tracks, -1);
    } catch (const std::bad_alloc &) {
        vesper::media::destroy_demuxer(demuxer);
        return nullptr;
    }
    demuxer->packet = av_packet_alloc();
    if (demuxer->packet == nullptr) {
        vesper::media::destroy_demuxer(demuxer);
        return nullptr;
    }
    // Unselected tracks are skipped by the container reader where it can.
    for (unsigned int index = 0; index < tracks; ++index) source->format->streams[index]->discard = AVDISCARD_ALL;
    return demuxer;
}

OH_AVErrCode OH_AVDemuxer_Destroy(OH_AVDemuxer *demuxer) {
    if (demuxer == nullptr) return AV_ERR_INVALID_VAL;
    vesper::media::destroy_demuxer(demuxer);
    return AV_ERR_OK;
}

OH_AVErrCode OH_AVDemuxer_SelectTrackByID(OH_AVDemuxer *demuxer, uint32_t trackIndex) {
    if (demuxer == nullptr || trackIndex >= demuxer->selected.size()) return AV_ERR_INVALID_VAL;
    demuxer->selected[trackIndex] = true;
    demuxer->source->format->streams[trackIndex]->discard = AVDISCARD_DEFAULT;
    return AV_ERR_OK;
}

OH_AVErrCode OH_AVDemuxer_ReadSampleBuffer(OH_AVDemuxer *demuxer, uint32_t trackIndex, OH_AVBuffer *sample) {
    using namespace vesper::media;
    if (demuxer == nullptr || sample == nullptr || sample->packet == nullptr ||
        trackIndex >= demuxer->selected.size()) {
        return AV_ERR_INVALID_VAL;
    }
    if (!demuxer->selected[trackIndex]) return AV_ERR_OPERATE_NOT_PERMIT;
    AVFormatContext *format = demuxer->source->format;
    const AVStream *stream = format->streams[trackIndex];
    const int64_t block_data_start = demuxer->block_data_start[trackIndex];
    const int frames_per_block = block_data_start >= 0 ? wav_adpcm_frames_per_block(format, stream) : 0;
    std::deque<AVPacket *> &queue = demuxer->pending[trackIndex];
    if (!queue.empty()) {
        AVPacket *packet = queue.front();
        queue.pop_front();
        fill_buffer(sample, packet, stream, block_data_start, frames_per_block);
        av_packet_free(&packet);
        return AV_ERR_OK;
    }
    for (;;) {
        const int status = av_read_frame(format, demuxer->packet);
        if (status < 0) return end_of_track(sample, status);
        const int index = demuxer->packet->stream_index;
        if (index == static_cast<int>(trackIndex)) {
            fill_buffer(sample, demuxer->packet, stream, block_data_start, frames_per_block);
            return AV_ERR_OK;
        }
        if (index >= 0 && static_cast<size_t>(index) < demuxer->selected.size() && demuxer->selected[index]) {
            // Kept for a later read of that track.
            AVPacket *kept = av_packet_alloc();
            if (kept == nullptr) {
                av_packet_unref(demuxer->packet);
                return end_of_track(sample, AVERROR(ENOMEM));
            }
            av_packet_move_ref(kept, demuxer->packet);
            try {
                demuxer->pending[index].push_back(kept);
            } catch (const std::bad_alloc &) {
                av_packet_free(&kept);
                return end_of_track(sample, AVERROR(ENOMEM));
            }
            continue;
        }
        av_packet_unref(demuxer->packet);
    }
}

OH_AVErrCode OH_AVDemuxer_SeekToTime(OH_AVDemuxer *demuxer, int64_t millisecond, OH_AVSeekMode mode) {
    if (demuxer == nullptr || millisecond < 0 || millisecond > INT64_MAX / 1000) return AV_ERR_INVALID_VAL;
    if (mode != SEEK_MODE_NEXT_SYNC && mode != SEEK_MODE_PREVIOUS_SYNC && mode != SEEK_MODE_CLOSEST_SYNC) {
        return AV_ERR_INVALID_VAL;
    }
    using namespace vesper::media;
    AVFormatContext *format = demuxer->source->format;
    // A WAV file holds one track.
    if (format->nb_streams == 1 && demuxer->selected[0]) {
        const int frames_per_block = wav_adpcm_frames_per_block(format, format->streams[0]);
        if (frames_per_block > 0) {
            const OH_AVErrCode status = seek_wav_blocks(demuxer, 0, millisecond, mode, frames_per_block);
            if (status != AV_ERR_OK) return status;
            for (AVPacket *packet : demuxer->pending[0]) av_packet_free(&packet);
            demuxer->pending[0].clear();
            return AV_ERR_OK;
        }
    }
    // Presentation time, as the packets' timestamps count it (a stream that
    // starts late starts at its start time, not at 0).
    const int64_t target = av_rescale_q(millisecond, AVRational{1, 1000}, AV_TIME_BASE_Q);
    int64_t earliest = INT64_MIN;
    int64_t latest = INT64_MAX;
    if (mode == SEEK_MODE_PREVIOUS_SYNC) latest = target;
    if (mode == SEEK_MODE_NEXT_SYNC) earliest = target;
    // Time 0 is the start of the file: the packets before it (an encoder's
    // priming, with the samples to skip for it) come again, as after opening.
    // Demuxers that keep an index land on its first entry for a time before
    // it; the others answer the plain seek below.
    constexpr int64_t kLongBefore = -(INT64_C(1) << 50);
    const bool to_start = millisecond == 0 && mode != SEEK_MODE_NEXT_SYNC &&
                          av_seek_frame(format, -1, kLongBefore, AVSEEK_FLAG_BACKWARD) >= 0;
    if (!to_start && avformat_seek_file(format, -1, earliest, target, latest, 0) < 0) return AV_ERR_UNKNOWN;
    // Packets read before the seek belong to the old position.
    for (std::deque<AVPacket *> &queue : demuxer->pending) {
        for (AVPacket *packet : queue) av_packet_free(&packet);
        queue.clear();
    }
    return AV_ERR_OK;
}

}  // extern "C"
