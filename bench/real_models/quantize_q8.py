"""The q8 form of an ONNX model as transformers.js conversions make it
(scripts/quantize.py of transformers.js, mode q8): ONNX Runtime's dynamic
quantization (IntegerOps) of every operator type it can quantize, inside the
If branches too, MatMul only where its weight is a constant; int8 weights
(uint8 only for models with Conv or fused attention operators, which T5 has
none of), one scale per tensor (per_channel and reduce_range off), uint8
activations quantized at run time.

    python quantize_q8.py IN.onnx OUT.onnx
"""
import sys

import onnx
from onnxruntime.quantization import QuantizationMode, QuantType
from onnxruntime.quantization.onnx_quantizer import ONNXQuantizer
from onnxruntime.quantization.registry import IntegerOpsRegistry

UINT8_WEIGHT_OPS = ('Conv', 'GroupQueryAttention', 'MultiHeadAttention')


def operators(graph, found):
    for node in graph.node:
        found.add(node.op_type)
        for attribute in node.attribute:
            if attribute.type == onnx.AttributeProto.GRAPH:
                operators(attribute.g, found)
    return found


def main(source, target):
    model = onnx.load_model(source)
    weight_type = QuantType.QUInt8 if operators(model.graph, set()) & set(UINT8_WEIGHT_OPS) else QuantType.QInt8
    quantizer = ONNXQuantizer(
        model, False, False, mode=QuantizationMode.IntegerOps, static=False,
        weight_qType=weight_type, activation_qType=QuantType.QUInt8, tensors_range=None,
        nodes_to_quantize=[], nodes_to_exclude=[], op_types_to_quantize=set(IntegerOpsRegistry.keys()),
        extra_options={'EnableSubgraph': True, 'MatMulConstBOnly': True})
    quantizer.quantize_model()
    onnx.save_model(quantizer.model.model, target)
    print(f'{target}: weights {weight_type.name}')


main(*sys.argv[1:])
