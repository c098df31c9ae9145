// The protobuf framing of an ONNX model file, read without the ONNX library:
// whether its tensors keep their data inside the model, and, for a model
// opened by path, the model with the data its tensors keep in other files
// brought inside. Only the framing is read; tensor data is skipped unread.
#ifndef VESPER_MODEL_FILE_H
#define VESPER_MODEL_FILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesper {

// protobuf parses at most INT_MAX bytes; a longer model would reach its fatal
// size check inside the runtime.
constexpr uint64_t kMaxModelBytes = INT32_MAX;

// A model file read through a small window (fd and size set), or model bytes
// in memory (bytes and size set).
struct ModelFile {
    int fd = -1;
    const unsigned char *bytes = nullptr;
    uint64_t size = 0;
    uint64_t window_start = 0;
    size_t window_size = 0;
    unsigned char window[4096];
};

// The byte at pos; false past the end, or when the file cannot be read there.
bool model_byte_at(ModelFile &m, uint64_t pos, unsigned char &out);

// True when every tensor of the model keeps its data inside the model. False
// for a tensor with data in another file, and for framing that cannot be
// read (the runtime will judge it).
bool model_self_contained(ModelFile &m);

enum class ExternalData {
    kNone,        // no tensor keeps data elsewhere: use the bytes as they are
    kInside,      // the model with every tensor's data inside was made
    kUnreadable,  // framing this walk cannot follow: the runtime's parser refuses it too
    kRefused,     // a name outside the model's folder, or no regular file: the reason is given
    kReadFailed,  // a file that tensors name could not be read whole
    kTooLong,     // the model with its data inside would pass kMaxModelBytes
};

// For the bytes of the model file at path: the model with the data its
// tensors keep in other files brought inside, into *inside (inside_size
// bytes) with kInside. A name must stay inside the model's folder (relative,
// without ".."), and must be a regular file, opened without blocking and read
// through the descriptor that was checked: the runtime would resolve such
// names against the working directory, follow "..", and wait for ever on a
// FIFO. refusal gets the reason with kRefused.
ExternalData bring_external_data_inside(const unsigned char *bytes, size_t size, const char *path,
                                        std::unique_ptr<unsigned char[]> &inside, uint64_t &inside_size,
                                        std::string &refusal);

// True when a tensor of model bytes given from memory keeps its data in
// another file: such bytes have no folder to read it from.
bool names_external_data(const unsigned char *bytes, size_t size);

// One main-graph weight whose bytes can be read where they lie in the file:
// the raw_data of an initializer, with the element type (ONNX data_type) and
// dimensions the tensor declares.
struct MappedWeight {
    std::string name;
    int32_t data_type = 0;
    std::vector<int64_t> dims;
    uint64_t data_offset = 0;  // of the raw bytes, in the model
    uint64_t data_length = 0;
    uint64_t field_start = 0;  // of the whole raw_data field (key, length, bytes)
    // Set by mark_weight_uses: some node reads it otherwise than as the
    // second input of a MatMul (MatMul, MatMulInteger, com.microsoft's
    // DynamicQuantizeMatMul and MatMulIntegerToFloat) or a Gather's table.
    bool other_reads = false;
};

// The bytes of one element of an ONNX data_type whose raw_data this engine
// hands over from the file; 0 for the others (strings, 4-bit and unknown).
size_t weight_element_bytes(int32_t data_type);

// For model bytes whose tensors keep their data inside (model_self_contained):
// the main-graph initializers whose raw_data is at least min_bytes, in file
// order. False when the model is not an ordinary one: framing this walk
// cannot follow, more than one graph, or a main-graph node with a subgraph
// (If, Loop, Scan). An initializer whose fields do not agree (no name, an
// element type without a fixed size, data of another length than its
// dimensions give, more than one raw_data) stays inside the model.
bool find_mapped_weights(const unsigned char *bytes, uint64_t size, uint64_t min_bytes,
                         std::vector<MappedWeight> &weights);

// The model without the raw_data fields of weights (as find_mapped_weights
// gave them): each of those initializers keeps its name, type and
// dimensions, so the graph still resolves the name, and the runtime takes
// the data from the value handed to it under that name.
bool model_without_weight_data(const unsigned char *bytes, uint64_t size, const std::vector<MappedWeight> &weights,
                               std::vector<unsigned char> &out);

// ---- the merged decoder as two models ----
//
// A merged decoder's main graph is one If on its input use_cache_branch: the
// else branch decodes without a cache (the first step), the then branch with
// one. Each branch can be made a model of its own, the branch as its main
// graph: the main graph's inputs (use_cache_branch too, read by no node),
// outputs and initializers, the branch's nodes and what the branch holds
// itself, with each branch output renamed to the If's output in its place
// (no node added).

// For such a model: the main-graph initializers of at least min_bytes whose
// data can be read where it lies, in file order, as find_mapped_weights gives
// them. False for any other model, and for a branch that holds no node.
bool find_merged_decoder_weights(const unsigned char *bytes, uint64_t size, uint64_t min_bytes,
                                 std::vector<MappedWeight> &weights);

// The model of the branch (the cached one when cached, else the uncached
// one) without the raw_data of weights (as find_merged_decoder_weights gave
// them). False, out unspecified, when the framing is not a merged decoder's
// or a branch cannot stand alone: a branch with inputs or with a node
// carrying a subgraph, or an output that no node of the branch makes, or
// that the branch gives twice.
bool split_merged_decoder(const unsigned char *bytes, uint64_t size, bool cached,
                          const std::vector<MappedWeight> &weights, std::vector<unsigned char> &out);

// Sets other_reads of each weight from every graph of the model, subgraphs
// included; a graph output of a weight's name counts as such a read. False
// for framing the walk cannot follow.
bool mark_weight_uses(const unsigned char *bytes, uint64_t size, std::vector<MappedWeight> &weights);

// True when a node of the model, in any graph, quantizes a float tensor with
// a scale it takes from the whole tensor at run time (DynamicQuantizeLinear,
// com.microsoft's DynamicQuantizeMatMul, ...): the rows of one run then share
// that scale, and a row's result depends on the other rows. False for a model
// without such a node, and for framing the walk cannot follow.
bool quantizes_rows_together(const unsigned char *bytes, uint64_t size);
}  // namespace vesper

#endif
