"""Makes the tiny ONNX models the tests run, into the folder given.

The graphs stand in for real embedding and recognition models: the same input
and output names, shapes and types, with seeded random weights a few kilobytes
large, so every test can run a real ONNX Runtime session.

    make_onnx.py OUT      writes OUT/<name>.onnx for every graph below and
                          OUT/text/ and OUT/clip_text/ (a model with its
                          tokenizer files) and OUT/image/ (a model with its
                          preprocessor settings).
"""

import json
import os
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
VOCAB = 64      # ids the WordPiece fixture vocabulary below can give
WIDTH = 16      # values per token of the text graphs
IMAGE_WIDTH = 8  # values per picture of the image graphs


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="velk-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def weights(name, shape, seed):
    values = np.random.default_rng(seed).standard_normal(shape).astype(np.float32)
    return numpy_helper.from_array(values, name)


def text_inputs(token_types):
    names = ["input_ids", "attention_mask"] + (["token_type_ids"] if token_types else [])
    return [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "tokens"]) for n in names]


def hidden_nodes(token_types, width=WIDTH, seed=1):
    """last_hidden_state[n, t] = table[input_ids[n, t]] (+ types[token_type_ids[n, t]]):
    each token's row depends on its id alone, so padding never changes a real token's row."""
    nodes = [helper.make_node("Gather", ["table", "input_ids"], ["by_id"], axis=0)]
    inits = [weights("table", [VOCAB, width], seed)]
    if token_types:
        nodes.append(helper.make_node("Gather", ["types", "token_type_ids"], ["by_type"], axis=0))
        nodes.append(helper.make_node("Add", ["by_id", "by_type"], ["last_hidden_state"]))
        inits.append(weights("types", [2, width], seed + 1))
    else:
        nodes.append(helper.make_node("Identity", ["by_id"], ["last_hidden_state"]))
    return nodes, inits


def hidden_output(name="last_hidden_state", width=WIDTH):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, ["batch", "tokens", width])


def first_token_node(source, target):
    return [helper.make_node("Gather", [source, "zero"], [target], axis=1)], [numpy_helper.from_array(np.array(0, dtype=np.int64), "zero")]


def text_graph(token_types=True, width=WIDTH):
    nodes, inits = hidden_nodes(token_types, width)
    return helper.make_graph(nodes, "text", text_inputs(token_types), [hidden_output(width=width)], inits)


def pooled_graph():
    """One 2-D output under a name of its own: read whatever it is called."""
    nodes, inits = hidden_nodes(True)
    more_nodes, more_inits = first_token_node("last_hidden_state", "pooled")
    out = helper.make_tensor_value_info("pooled", TensorProto.FLOAT, ["batch", WIDTH])
    return helper.make_graph(nodes + more_nodes, "pooled", text_inputs(True), [out], inits + more_inits)


def several_outputs_graph(with_text_embeds):
    """token_embeddings and last_hidden_state, and text_embeds when asked: the names decide."""
    nodes, inits = hidden_nodes(True)
    nodes.append(helper.make_node("Neg", ["last_hidden_state"], ["token_embeddings"]))
    outputs = [hidden_output("token_embeddings"), hidden_output()]
    if with_text_embeds:
        more_nodes, more_inits = first_token_node("token_embeddings", "text_embeds")
        nodes += more_nodes
        inits += more_inits
        outputs.append(helper.make_tensor_value_info("text_embeds", TensorProto.FLOAT, ["batch", WIDTH]))
    return helper.make_graph(nodes, "several", text_inputs(True), outputs, inits)


def four_d_graph():
    nodes, inits = hidden_nodes(True)
    nodes.append(helper.make_node("Unsqueeze", ["last_hidden_state", "axis"], ["four_d"]))
    inits.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "axis"))
    out = helper.make_tensor_value_info("four_d", TensorProto.FLOAT, ["batch", 1, "tokens", WIDTH])
    return helper.make_graph(nodes, "four_d", text_inputs(True), [out], inits)


def empty_rows_graph():
    """A 2-D output with no values in a row."""
    nodes = [helper.make_node("Gather", ["table", "input_ids"], ["rows"], axis=0)]
    more_nodes, more_inits = first_token_node("rows", "empty")
    table = numpy_helper.from_array(np.zeros([VOCAB, 0], dtype=np.float32), "table")
    out = helper.make_tensor_value_info("empty", TensorProto.FLOAT, ["batch", 0])
    return helper.make_graph(nodes + more_nodes, "empty_rows", text_inputs(False), [out], [table] + more_inits)


def no_input_graph():
    node = helper.make_node("Constant", [], ["constant"], value=numpy_helper.from_array(np.ones([1, 4], np.float32)))
    out = helper.make_tensor_value_info("constant", TensorProto.FLOAT, [1, 4])
    return helper.make_graph([node], "no_input", [], [out])


def image_graph(outputs):
    """embeds[n] = mean colour of picture n times a 3 x IMAGE_WIDTH matrix; last_hidden_state
    adds a token axis whose first row is embeds. outputs names what the graph gives."""
    pixels = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["batch", 3, "side", "side"])
    nodes = [
        helper.make_node("ReduceMean", ["pixel_values"], ["colour"], axes=[2, 3], keepdims=0),
        helper.make_node("MatMul", ["colour", "colour_weights"], ["embeds"]),
        helper.make_node("Add", ["embeds", "colour_bias"], ["image_embeds"]),
        helper.make_node("Unsqueeze", ["image_embeds", "axis"], ["first"]),
        helper.make_node("Neg", ["first"], ["second"]),
        helper.make_node("Concat", ["first", "second"], ["last_hidden_state"], axis=1),
    ]
    inits = [
        weights("colour_weights", [3, IMAGE_WIDTH], 7),
        weights("colour_bias", [IMAGE_WIDTH], 8),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axis"),
    ]
    shapes = {"image_embeds": ["batch", IMAGE_WIDTH], "last_hidden_state": ["batch", 2, IMAGE_WIDTH]}
    outs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, shapes[n]) for n in outputs]
    return helper.make_graph(nodes, "image", [pixels], outs, inits)


# A BERT-style WordPiece vocabulary of VOCAB ids: specials, words, pieces, CJK.
WORDS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]",
         "the", "cat", "sat", "on", "mat", "a", "dog", "ran", "in", "park", "photo", "of", "receipt",
         "##s", "##ing", "##ed", "run", "walk", ".", ",", "!", "?",
         "猫", "狗", "照", "片", "的", "是", "在"]
WORDS += [f"w{i}" for i in range(VOCAB - len(WORDS))]


def wordpiece_tokenizer():
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [{"id": i, "content": w, "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True} for i, w in enumerate(WORDS[:5])],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
                               "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}},
        },
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": {w: i for i, w in enumerate(WORDS)}},
    }


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as out:
        json.dump(value, out, ensure_ascii=False, indent=1)


def tokenizer_folder(folder, max_length=512):
    os.makedirs(folder, exist_ok=True)
    write_json(os.path.join(folder, "tokenizer.json"), wordpiece_tokenizer())
    write_json(os.path.join(folder, "config.json"), {"model_type": "bert", "pad_token_id": 0})
    write_json(os.path.join(folder, "special_tokens_map.json"),
               {"cls_token": "[CLS]", "mask_token": {"content": "[MASK]", "single_word": False, "lstrip": True,
                                                      "rstrip": False, "normalized": False},
                "pad_token": "[PAD]", "sep_token": "[SEP]", "unk_token": "[UNK]"})
    write_json(os.path.join(folder, "tokenizer_config.json"),
               {"model_max_length": max_length, "pad_token": "[PAD]", "do_lower_case": True})


def safetensors(path, rows, cols, seed):
    matrix = np.random.default_rng(seed).standard_normal([rows, cols]).astype("<f4")
    header = json.dumps({"__metadata__": {"format": "pt"},
                         "linear.weight": {"dtype": "F32", "shape": [rows, cols], "data_offsets": [0, matrix.nbytes]}})
    header_bytes = header.encode() + b" " * (-len(header) % 8)
    with open(path, "wb") as out:
        out.write(struct.pack("<Q", len(header_bytes)) + header_bytes + matrix.tobytes())


def main(out):
    os.makedirs(out, exist_ok=True)
    graphs = {
        "text": text_graph(),
        "text_no_types": text_graph(token_types=False),
        "pooled": pooled_graph(),
        "hidden_among_others": several_outputs_graph(False),
        "text_embeds_among_others": several_outputs_graph(True),
        "four_d": four_d_graph(),
        "empty_rows": empty_rows_graph(),
        "no_input": no_input_graph(),
        "image": image_graph(["image_embeds", "last_hidden_state"]),
        "image_hidden": image_graph(["last_hidden_state"]),
    }
    for name, graph in graphs.items():
        save(graph, os.path.join(out, name + ".onnx"))

    # A meaning model (first token, no projection) and a picture-query model
    # (mean pooling and a projection into the image model's space).
    text = os.path.join(out, "text")
    tokenizer_folder(text)
    save(text_graph(), os.path.join(text, "model.onnx"))
    clip_text = os.path.join(out, "clip_text")
    tokenizer_folder(clip_text)
    save(text_graph(token_types=False), os.path.join(clip_text, "model.onnx"))
    os.makedirs(os.path.join(clip_text, "2_Dense"), exist_ok=True)
    safetensors(os.path.join(clip_text, "2_Dense", "model.safetensors"), IMAGE_WIDTH, WIDTH, 9)

    image = os.path.join(out, "image")
    os.makedirs(image, exist_ok=True)
    save(image_graph(["image_embeds", "last_hidden_state"]), os.path.join(image, "model.onnx"))
    write_json(os.path.join(image, "preprocessor_config.json"), {
        "image_processor_type": "CLIPImageProcessor", "do_resize": True, "size": {"shortest_edge": 224},
        "do_center_crop": True, "crop_size": {"height": 224, "width": 224}, "do_rescale": True,
        "rescale_factor": 0.00392156862745098, "do_normalize": True,
        "image_mean": [0.48145466, 0.4578275, 0.40821073], "image_std": [0.26862954, 0.26130258, 0.27577711]})


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_onnx.py OUT")
    main(sys.argv[1])
