// A stand-in for the platform media layer, linked in place of the FFmpeg one:
// sources, demuxers and decoders that do what the test's script says (fail a
// step, describe given tracks, hand out given decoded buffers, never answer)
// and record what the decoder under test asked of them. Queries never wait.
#ifndef VESPER_TESTS_FAKE_MEDIA_H
#define VESPER_TESTS_FAKE_MEDIA_H

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace fake_media {

struct Description {
    std::optional<int32_t> sample_rate;
    std::optional<int32_t> channel_count;
    std::optional<int32_t> sample_format;
};

struct Track {
    bool present = true;  // false: GetTrackFormat gives null
    std::optional<int32_t> type = 0;
    std::optional<std::string> mime = std::string("audio/mpeg");
    std::optional<int32_t> sample_rate = 44100;
    std::optional<int32_t> channel_count = 2;
};

// One answer of OH_AudioCodec_QueryOutputBuffer and what follows from it.
struct Output {
    enum Kind { kBuffer, kStreamChanged, kTryAgain, kNullBuffer, kAttrFails } kind = kBuffer;
    std::vector<uint8_t> bytes;  // kBuffer: the payload
    uint32_t flags = 0;
    int32_t offset = 0;          // payload offset inside the buffer's memory
    Description description;     // kStreamChanged: the new output description
};

struct Script {
    bool source_fails = false;
    bool demuxer_fails = false;
    bool no_source_format = false;
    std::optional<int32_t> track_count;  // unset: the number of tracks
    std::vector<Track> tracks = {Track{}};
    bool no_codec = false;
    int configure_status = 0;
    int prepare_status = 0;
    int start_status = 0;
    std::optional<Description> description = Description{44100, 2, 1};  // unset: no description
    int demux_samples = 1 << 30;   // successful demuxer reads before the end
    bool input_busy = false;       // every input query answers try-again
    std::deque<bool> input_answers;  // the first input queries, in order: true gives a buffer, false
                                     // try-again; after the last, input_busy decides
    bool null_input_buffer = false;
    std::deque<Output> outputs;    // after the last: try-again for ever
};

struct Record {
    std::vector<std::string> calls;  // Stop, Destroy, ... in order, for the release checks
    std::string created_mime;
    int32_t sync_mode = -1;          // OH_MD_KEY_ENABLE_SYNC_MODE seen by Configure
    int64_t selected_track = -1;
    int64_t demuxed_track = -1;
    int input_queries = 0;
    int output_queries = 0;
    int64_t longest_timeout_us = 0;
    int pushes = 0;
    int end_of_input_pushes = 0;
    int freed_outputs = 0;
    int live_formats = 0;            // created and not yet destroyed
};

// Resets the script and the record; call at the start of every test.
Script &script();
Record &record();
void reset();

}  // namespace fake_media

#endif
