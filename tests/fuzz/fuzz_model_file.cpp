// The framing walk of a model file on arbitrary bytes, opened as if from a
// folder that holds a few weight files, a FIFO and a subfolder. Whatever the bytes, nothing blocks or reads outside the folder, and a
// model that comes back with its data inside names no other file. The walk
// that finds the weights read where they lie gives ranges inside the bytes,
// and the model without their data is shorter by them and has none left; a
// merged decoder's branch split off is an ordinary model.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "model_file.h"

namespace {

std::string folder_path;
std::string model_path;

const char *const kFolderFiles[] = {"weights.bin", "w", "empty", "fifo", "sub/x", "sub"};

void remove_folder() {
    for (const char *name : kFolderFiles) ::remove((folder_path + "/" + name).c_str());
    ::rmdir(folder_path.c_str());
}

void write_file(const std::string &path, size_t size) {
    FILE *file = std::fopen(path.c_str(), "wb");
    FUZZ_REQUIRE(file != nullptr);
    for (size_t k = 0; k < size; ++k) std::fputc(static_cast<int>(k * 7 + 3), file);
    FUZZ_REQUIRE(std::fclose(file) == 0);
}

// weights.bin (4 KiB), w (16 bytes), empty, a FIFO and sub/x: names the
// seeds use, and that the fuzzer finds in them.
void make_folder() {
    char folder[] = "/tmp/vesper-fuzz-model-XXXXXX";
    FUZZ_REQUIRE(mkdtemp(folder) != nullptr);
    const std::string dir = folder;
    write_file(dir + "/weights.bin", 4096);
    write_file(dir + "/w", 16);
    write_file(dir + "/empty", 0);
    FUZZ_REQUIRE(mkfifo((dir + "/fifo").c_str(), 0600) == 0);
    FUZZ_REQUIRE(mkdir((dir + "/sub").c_str(), 0700) == 0);
    write_file(dir + "/sub/x", 64);
    folder_path = dir;
    model_path = dir + "/model.onnx";
    std::atexit(remove_folder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (model_path.empty()) make_folder();
    vesper::ModelFile memory;
    memory.bytes = data;
    memory.size = size;
    const bool self_contained = vesper::model_self_contained(memory);
    const bool names_external = vesper::names_external_data(data, size);
    FUZZ_REQUIRE(!(self_contained && names_external));

    if (self_contained) {
        std::vector<vesper::MappedWeight> weights;
        if (vesper::find_mapped_weights(data, size, 1, weights)) {
            uint64_t removed = 0, last = 0;
            for (const vesper::MappedWeight &w : weights) {
                FUZZ_REQUIRE(w.field_start >= last && w.field_start < w.data_offset);
                FUZZ_REQUIRE(w.data_offset <= size && w.data_length <= size - w.data_offset);
                last = w.data_offset + w.data_length;
                removed += last - w.field_start;
            }
            std::vector<unsigned char> stripped;
            FUZZ_REQUIRE(vesper::model_without_weight_data(data, size, weights, stripped));
            FUZZ_REQUIRE(stripped.size() <= size - removed + 10 * weights.size() + 10);
            std::vector<vesper::MappedWeight> left;
            FUZZ_REQUIRE(vesper::find_mapped_weights(stripped.data(), stripped.size(), 1, left));
            FUZZ_REQUIRE(left.empty());
            vesper::mark_weight_uses(data, size, weights);
        }
        // A merged decoder's branches, each a model of its own: an ordinary
        // one (no subgraph left) without the handed-over weights' data.
        if (vesper::find_merged_decoder_weights(data, size, 1, weights)) {
            for (const bool cached : {false, true}) {
                std::vector<unsigned char> branch;
                if (!vesper::split_merged_decoder(data, size, cached, weights, branch)) continue;
                std::vector<vesper::MappedWeight> left;
                FUZZ_REQUIRE(vesper::find_mapped_weights(branch.data(), branch.size(), 1, left));
            }
        }
    }

    std::unique_ptr<unsigned char[]> inside;
    uint64_t inside_size = 0;
    std::string refusal;
    const vesper::ExternalData result =
        vesper::bring_external_data_inside(data, size, model_path.c_str(), inside, inside_size, refusal);
    // A model that keeps all its data inside is never refused. (It may still be
    // rewritten: fields 13 and 14 of a tensor with another wire type than
    // theirs are dropped, which the runtime's parser would keep as unknown.)
    if (self_contained) FUZZ_REQUIRE(result != vesper::ExternalData::kRefused);
    if (result == vesper::ExternalData::kRefused) FUZZ_REQUIRE(!refusal.empty());
    if (result != vesper::ExternalData::kInside) return 0;
    FUZZ_REQUIRE(inside != nullptr && inside_size <= vesper::kMaxModelBytes);
    // Nothing left that names another file, and a second pass finds nothing to do.
    FUZZ_REQUIRE(!vesper::names_external_data(inside.get(), static_cast<size_t>(inside_size)));
    std::unique_ptr<unsigned char[]> again;
    uint64_t again_size = 0;
    std::string again_refusal;
    FUZZ_REQUIRE(vesper::bring_external_data_inside(inside.get(), static_cast<size_t>(inside_size), model_path.c_str(),
                                                    again, again_size, again_refusal) == vesper::ExternalData::kNone);
    return 0;
}
