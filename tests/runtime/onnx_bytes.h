// Hand-made ONNX protobuf bytes for tests of how model files reach the
// runtime: a one-node model whose weight keeps its data in the model or
// names another file, with the tensor placed where ONNX allows tensors.
#ifndef VESPER_TESTS_ONNX_BYTES_H
#define VESPER_TESTS_ONNX_BYTES_H

#include <cstdint>
#include <string>

namespace vesper::testing::onnx {

inline std::string varint(uint64_t value) {
    std::string out;
    do {
        unsigned char byte = value & 0x7F;
        value >>= 7;
        if (value != 0) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (value != 0);
    return out;
}

// A length-delimited field (wire type 2).
inline std::string field(uint64_t number, const std::string &bytes) {
    return varint(number << 3 | 2) + varint(bytes.size()) + bytes;
}
// A varint field (wire type 0).
inline std::string number(uint64_t field_number, uint64_t value) { return varint(field_number << 3) + varint(value); }

// How the weight's tensor keeps its data.
enum class Data { kInside, kLocationDefault, kExternalEntry, kLocationExternal };

// TensorProto "w": float [1], data 1.0 or a reference to the file "0".
inline std::string tensor(Data data) {
    std::string t = number(1, 1) + number(2, 1) + field(8, "w");
    switch (data) {
        case Data::kInside: t += field(9, std::string("\x00\x00\x80\x3f", 4)); break;
        case Data::kLocationDefault: t += field(9, std::string("\x00\x00\x80\x3f", 4)) + number(14, 0); break;
        case Data::kExternalEntry: t += field(13, field(1, "location") + field(2, "0")); break;
        case Data::kLocationExternal:
            t += field(13, field(1, "location") + field(2, "0")) + number(14, 1);
            break;
    }
    return t;
}

// Where the weight's tensor sits.
enum class Place { kInitializer, kConstantNode, kSubgraphInitializer, kSparseInitializer };

// ValueInfoProto of a float tensor of shape [1].
inline std::string value_info(const std::string &name) {
    const std::string shape = field(2, field(1, number(1, 1)));  // TensorShapeProto.dim { dim_value 1 }
    return field(1, name) + field(2, field(1, number(1, 1) + shape));
}

// ModelProto: ir_version 8, opset 13, a graph computing y = Identity(w).
inline std::string model(Data data, Place place = Place::kInitializer) {
    std::string graph;
    switch (place) {
        case Place::kInitializer:
            graph = field(1, field(1, "w") + field(2, "y") + field(4, "Identity")) + field(5, tensor(data));
            break;
        case Place::kConstantNode:
            // Constant { value = tensor } -> w, then Identity.
            graph = field(1, field(2, "w") + field(4, "Constant") +
                                 field(5, field(1, "value") + field(5, tensor(data)) + number(20, 4))) +
                    field(1, field(1, "w") + field(2, "y") + field(4, "Identity"));
            break;
        case Place::kSubgraphInitializer: {
            // An If whose branches both hold the weight.
            const std::string branch = field(1, field(1, "w") + field(2, "y") + field(4, "Identity")) +
                                       field(2, "branch") + field(5, tensor(data)) + field(12, value_info("y"));
            graph = field(5, field(8, "c") + number(2, 9) + field(9, std::string("\x01", 1))) +
                    field(1, field(1, "c") + field(2, "y") + field(4, "If") +
                                 field(5, field(1, "then_branch") + field(6, branch) + number(20, 5)) +
                                 field(5, field(1, "else_branch") + field(6, branch) + number(20, 5)));
            break;
        }
        case Place::kSparseInitializer:
            // SparseTensorProto { values = tensor, indices = [0], dims = [1] }
            graph = field(1, field(1, "w") + field(2, "y") + field(4, "Identity")) +
                    field(15, field(1, tensor(data)) +
                                  field(2, number(1, 1) + number(2, 7) + field(8, "i") +
                                               field(9, std::string(8, '\0'))) +
                                  number(3, 1));
            break;
    }
    graph += field(2, "g") + field(12, value_info("y"));
    return number(1, 8) + field(7, graph) + field(8, number(2, 13));
}

}  // namespace vesper::testing::onnx

#endif
