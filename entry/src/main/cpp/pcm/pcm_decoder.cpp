// The PcmDecoder's release and its sample queue.
#include "pcm_decoder.h"

#include <unistd.h>

#include <cstring>

namespace vesper::pcm {

namespace {
// Below this many taken samples the queue is not worth compacting.
constexpr size_t kCompactMinimum = 4096;
}  // namespace

void sample_queue_take(SampleQueue &queue, size_t n, int16_t *out) {
    if (n == 0) return;
    std::memcpy(out, queue.data.data() + queue.head, n * sizeof(int16_t));
    queue.head += n;
    if (queue.head == queue.data.size()) {
        queue.data.clear();
        queue.head = 0;
    } else if (queue.head >= kCompactMinimum && queue.head >= queue.data.size() - queue.head) {
        // Moves fewer samples than were taken since the last compaction.
        queue.data.erase(queue.data.begin(), queue.data.begin() + static_cast<std::ptrdiff_t>(queue.head));
        queue.head = 0;
    }
}

void pcm_decoder_release(PcmDecoder *decoder) {
    if (decoder == nullptr) return;
    if (decoder->codec != nullptr) {
        OH_AudioCodec_Stop(decoder->codec);
        OH_AudioCodec_Destroy(decoder->codec);
    }
    if (decoder->demuxer != nullptr) OH_AVDemuxer_Destroy(decoder->demuxer);
    if (decoder->source != nullptr) OH_AVSource_Destroy(decoder->source);
    if (decoder->fd >= 0) ::close(decoder->fd);
    delete decoder;
}

}  // namespace vesper::pcm
