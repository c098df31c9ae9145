"""CTranslate2's conversion of a Hugging Face checkpoint (its
TransformersConverter, what ct2-transformers-converter runs) at one hub
commit, weights stored as TYPE (float32, int8, ...).

    python convert_ct2.py MODEL COMMIT TYPE OUT_DIR
"""
import sys

import ctranslate2
from huggingface_hub import snapshot_download


def main(model, commit, quantization, out_dir):
    folder = snapshot_download(model, revision=commit, allow_patterns=[
        'config.json', 'generation_config.json', 'model.safetensors', 'spiece.model',
        'tokenizer.json', 'tokenizer_config.json', 'special_tokens_map.json'])
    converter = ctranslate2.converters.TransformersConverter(folder)
    converter.convert(out_dir, quantization=quantization, force=True)
    print(out_dir)


main(*sys.argv[1:])
