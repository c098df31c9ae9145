// Hand-made ONNX protobuf bytes for tests of how model files reach the
// runtime: a one-node model whose weight keeps its data in the model or
// names another file, with the tensor placed where ONNX allows tensors.
#ifndef VESPER_TESTS_ONNX_BYTES_H
#define VESPER_TESTS_ONNX_BYTES_H

#include <cstdint>
#include <string>
#include <vector>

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

// An external_data entry of a tensor.
inline std::string entry(const std::string &key, const std::string &value) {
    return field(13, field(1, key) + field(2, value));
}

// TensorProto "w": float [1], data 1.0 or a reference to the file location,
// with the external_data entries more besides.
inline std::string tensor(Data data, const std::string &location = "0", const std::string &more = "") {
    std::string t = number(1, 1) + number(2, 1) + field(8, "w");
    switch (data) {
        case Data::kInside: t += field(9, std::string("\x00\x00\x80\x3f", 4)); break;
        case Data::kLocationDefault: t += field(9, std::string("\x00\x00\x80\x3f", 4)) + number(14, 0); break;
        case Data::kExternalEntry: t += entry("location", location) + more; break;
        case Data::kLocationExternal: t += entry("location", location) + more + number(14, 1); break;
    }
    return t;
}

// Where the weight's tensor sits.
enum class Place {
    kInitializer,
    kConstantNode,
    kSubgraphInitializer,
    kSparseInitializer,
    kAttributeTensorList,  // in an attribute's list of tensors (AttributeProto.tensors)
};

// ValueInfoProto of a float tensor of shape [1].
inline std::string value_info(const std::string &name) {
    const std::string shape = field(2, field(1, number(1, 1)));  // TensorShapeProto.dim { dim_value 1 }
    return field(1, name) + field(2, field(1, number(1, 1) + shape));
}

// ModelProto: ir_version 8, opset 13, a graph computing y = Identity(w).
inline std::string model(Data data, Place place = Place::kInitializer, const std::string &location = "0",
                         const std::string &more = "") {
    std::string graph;
    switch (place) {
        case Place::kInitializer:
            graph = field(1, field(1, "w") + field(2, "y") + field(4, "Identity")) +
                    field(5, tensor(data, location, more));
            break;
        case Place::kConstantNode:
            // Constant { value = tensor } -> w, then Identity.
            graph = field(1, field(2, "w") + field(4, "Constant") +
                                 field(5, field(1, "value") + field(5, tensor(data, location, more)) +
                                              number(20, 4))) +
                    field(1, field(1, "w") + field(2, "y") + field(4, "Identity"));
            break;
        case Place::kAttributeTensorList:
            // A node of a domain of its own with an attribute of type TENSORS,
            // and the weight as an initializer that keeps its data inside.
            graph = field(1, field(1, "w") + field(2, "y") + field(4, "Identity")) +
                    field(1, field(1, "w") + field(2, "z") + field(4, "Keep") + field(7, "vesper.test") +
                                 field(5, field(1, "list") + field(10, tensor(data, location, more)) +
                                              number(20, 9))) +
                    field(5, tensor(Data::kInside));
            break;
        case Place::kSubgraphInitializer: {
            // An If whose branches both hold the weight.
            const std::string branch = field(1, field(1, "w") + field(2, "y") + field(4, "Identity")) +
                                       field(2, "branch") + field(5, tensor(data, location, more)) +
                                       field(12, value_info("y"));
            graph = field(5, field(8, "c") + number(2, 9) + field(9, std::string("\x01", 1))) +
                    field(1, field(1, "c") + field(2, "y") + field(4, "If") +
                                 field(5, field(1, "then_branch") + field(6, branch) + number(20, 5)) +
                                 field(5, field(1, "else_branch") + field(6, branch) + number(20, 5)));
            break;
        }
        case Place::kSparseInitializer:
            // SparseTensorProto { values = tensor, indices = [0], dims = [1] }
            graph = field(1, field(1, "w") + field(2, "y") + field(4, "Identity")) +
                    field(15, field(1, tensor(data, location, more)) +
                                  field(2, number(1, 1) + number(2, 7) + field(8, "i") +
                                               field(9, std::string(8, '\0'))) +
                                  number(3, 1));
            break;
    }
    graph += field(2, "g") + field(12, value_info("y"));
    return number(1, 8) + field(7, graph) + field(8, number(2, 13));
}

// One field of a message: its number, wire type, whole bytes (key and
// value) and, for wire type 2, the value without its length.
struct Field {
    uint64_t number = 0;
    unsigned wire = 0;
    std::string whole;
    std::string payload;
};

// The fields of a message of wire types 0, 1, 2 and 5; empty when framing is
// cut short.
inline std::vector<Field> fields(const std::string &message) {
    std::vector<Field> out;
    size_t pos = 0;
    const auto varint_at = [&](uint64_t &value) {
        value = 0;
        for (int shift = 0; shift < 64 && pos < message.size(); shift += 7) {
            const unsigned char byte = static_cast<unsigned char>(message[pos++]);
            value |= static_cast<uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) return true;
        }
        return false;
    };
    while (pos < message.size()) {
        const size_t start = pos;
        uint64_t key = 0, value = 0;
        if (!varint_at(key)) return {};
        Field f;
        f.number = key >> 3;
        f.wire = static_cast<unsigned>(key & 7);
        switch (f.wire) {
            case 0:
                if (!varint_at(value)) return {};
                break;
            case 1: pos += 8; break;
            case 5: pos += 4; break;
            case 2:
                if (!varint_at(value) || value > message.size() - pos) return {};
                f.payload = message.substr(pos, value);
                pos += value;
                break;
            default: return {};
        }
        if (pos > message.size()) return {};
        f.whole = message.substr(start, pos - start);
        out.push_back(f);
    }
    return out;
}

// The model with the raw data of each initializer of its main graph that
// holds at least min_bytes moved to the end of weights (at offsets that are
// multiples of 64), its tensor naming location, as exporters write models
// with weights beside them.
inline std::string externalize(const std::string &model, const std::string &location, std::string &weights,
                               size_t min_bytes = 64) {
    const auto tensor_outside = [&](const std::string &tensor) {
        std::string kept, data;
        for (const Field &f : fields(tensor)) {
            if (f.number == 9 && f.wire == 2 && f.payload.size() >= min_bytes) {
                data = f.payload;
            } else {
                kept += f.whole;
            }
        }
        if (data.empty()) return tensor;
        weights.resize((weights.size() + 63) / 64 * 64, '\0');
        const size_t offset = weights.size();
        weights += data;
        return kept + field(13, field(1, "location") + field(2, location)) +
               field(13, field(1, "offset") + field(2, std::to_string(offset))) +
               field(13, field(1, "length") + field(2, std::to_string(data.size()))) + number(14, 1);
    };
    std::string out;
    for (const Field &f : fields(model)) {
        if (f.number != 7 || f.wire != 2) {
            out += f.whole;
            continue;
        }
        std::string graph;
        for (const Field &g : fields(f.payload)) {
            graph += g.number == 5 && g.wire == 2 ? field(5, tensor_outside(g.payload)) : g.whole;
        }
        out += field(7, graph);
    }
    return out;
}

// A NodeProto: op_type with one input (and more), one output, attributes.
inline std::string node(const std::string &op_type, const std::vector<std::string> &inputs, const std::string &output,
                        const std::string &attributes = "") {
    std::string n;
    for (const std::string &input : inputs) n += field(1, input);
    return n + field(2, output) + field(3, output + "_node") + field(4, op_type) + attributes;
}

// A merged decoder whose If takes its condition from use_cache_branch
// through Cast (to bool), Identity, Squeeze and Reshape (to [1], its shape a
// Constant node), as some exporters write it; with extra_op, a node of that
// op type is put in the chain too.
inline std::string with_condition_chain(const std::string &merged, const std::string &extra_op = "") {
    const std::string to_bool = field(5, field(1, "to") + number(3, 9) + number(20, 2));
    const std::string shape_tensor = number(1, 1) + number(2, 7) + field(8, "cond_shape_value") +
                                     field(9, std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8));
    const std::string shape_value = field(5, field(1, "value") + field(5, shape_tensor) + number(20, 4));
    std::string chain = field(1, node("Cast", {"use_cache_branch"}, "cond_bool", to_bool)) +
                        field(1, node("Identity", {"cond_bool"}, "cond_same")) +
                        field(1, node("Squeeze", {"cond_same"}, "cond_scalar")) +
                        field(1, node("Constant", {}, "cond_shape", shape_value)) +
                        field(1, node("Reshape", {"cond_scalar", "cond_shape"}, "cond_flag"));
    std::string condition = "cond_flag";
    if (!extra_op.empty()) {
        chain += field(1, node(extra_op, {"cond_flag"}, "cond_extra"));
        condition = "cond_extra";
    }
    std::string out;
    for (const Field &f : fields(merged)) {
        if (f.number != 7 || f.wire != 2) {
            out += f.whole;
            continue;
        }
        std::string graph;
        bool placed = false;
        for (const Field &g : fields(f.payload)) {
            if (g.number != 1 || g.wire != 2) {
                graph += g.whole;
                continue;
            }
            std::string if_node;
            for (const Field &n : fields(g.payload)) {
                if_node += n.number == 1 && n.wire == 2 && n.payload == "use_cache_branch" ? field(1, condition) : n.whole;
            }
            if (!placed) graph += chain;
            placed = true;
            graph += field(1, if_node);
        }
        out += field(7, graph);
    }
    return out;
}

}  // namespace vesper::testing::onnx

#endif
