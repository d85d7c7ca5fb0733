"""Makes the tiny ONNX models the tests run, into the folder given.

The graphs stand in for real embedding and recognition models: the same input
and output names, shapes and types, with seeded random weights a few kilobytes
large, so every test can run a real ONNX Runtime session.

    make_onnx.py OUT      writes OUT/<name>.onnx for every graph below and
                          OUT/text/ and OUT/clip_text/ (a model with its
                          tokenizer files), OUT/image/ (a model with its
                          preprocessor settings) and OUT/label_text/ (a
                          picture-query model whose words point where
                          OUT/image/ maps pure colours, for zero-shot labels),
                          OUT/meaning/ and OUT/picture/ (a meaning and an
                          image model at the engine's widths, 1024 and 512),
                          and OUT/ppocr*/ (PP-OCR model folders whose
                          detector, direction classifier and recogniser
                          answer what a test draws; see ppocr_folders).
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


def hidden_nodes(token_types, width=WIDTH, seed=1, table=None):
    """last_hidden_state[n, t] = table[input_ids[n, t]] (+ types[token_type_ids[n, t]]):
    each token's row depends on its id alone, so padding never changes a real token's row.
    The table is seeded unless one is given."""
    nodes = [helper.make_node("Gather", ["table", "input_ids"], ["by_id"], axis=0)]
    inits = [weights("table", [VOCAB, width], seed) if table is None else numpy_helper.from_array(table, "table")]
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


def text_graph(token_types=True, width=WIDTH, table=None):
    nodes, inits = hidden_nodes(token_types, width, table=table)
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


def image_weights(width=IMAGE_WIDTH):
    rng_weights = np.random.default_rng(7).standard_normal([3, width]).astype(np.float32)
    rng_bias = np.random.default_rng(8).standard_normal([width]).astype(np.float32)
    return rng_weights, rng_bias


# The image model's preprocessor settings (CLIP's own).
CLIP_MEAN = [0.48145466, 0.4578275, 0.40821073]
CLIP_STD = [0.26862954, 0.26130258, 0.27577711]
RESCALE = 0.00392156862745098


def image_direction(rgb):
    """The unit vector image_graph gives a picture of one colour."""
    colour_weights, colour_bias = image_weights()
    colour = (np.array(rgb, dtype=np.float64) * RESCALE - CLIP_MEAN) / CLIP_STD
    embeds = colour @ colour_weights + colour_bias
    return embeds / np.linalg.norm(embeds)


def image_graph(outputs, width=IMAGE_WIDTH):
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
    colour_weights, colour_bias = image_weights(width)
    inits = [
        numpy_helper.from_array(colour_weights, "colour_weights"),
        numpy_helper.from_array(colour_bias, "colour_bias"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axis"),
    ]
    shapes = {"image_embeds": ["batch", width], "last_hidden_state": ["batch", 2, width]}
    outs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, shapes[n]) for n in outputs]
    return helper.make_graph(nodes, "image", [pixels], outs, inits)


# A BERT-style WordPiece vocabulary of VOCAB ids: specials, words, pieces, CJK.
WORDS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]",
         "the", "cat", "sat", "on", "mat", "a", "dog", "ran", "in", "park", "photo", "of", "receipt",
         "##s", "##ing", "##ed", "run", "walk", ".", ",", "!", "?",
         "猫", "狗", "照", "片", "的", "是", "在"]
WORDS += [f"w{i}" for i in range(VOCAB - len(WORDS))]


def wordpiece_tokenizer(words=WORDS):
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [{"id": i, "content": w, "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True} for i, w in enumerate(words[:5])],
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
                  "max_input_chars_per_word": 100, "vocab": {w: i for i, w in enumerate(words)}},
    }


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as out:
        json.dump(value, out, ensure_ascii=False, indent=1)


def tokenizer_folder(folder, max_length=512, words=WORDS):
    os.makedirs(folder, exist_ok=True)
    write_json(os.path.join(folder, "tokenizer.json"), wordpiece_tokenizer(words))
    write_json(os.path.join(folder, "config.json"), {"model_type": "bert", "pad_token_id": 0})
    write_json(os.path.join(folder, "special_tokens_map.json"),
               {"cls_token": "[CLS]", "mask_token": {"content": "[MASK]", "single_word": False, "lstrip": True,
                                                      "rstrip": False, "normalized": False},
                "pad_token": "[PAD]", "sep_token": "[SEP]", "unk_token": "[UNK]"})
    write_json(os.path.join(folder, "tokenizer_config.json"),
               {"model_max_length": max_length, "pad_token": "[PAD]", "do_lower_case": True})


def safetensors(path, rows, cols, seed, matrix=None):
    if matrix is None:
        matrix = np.random.default_rng(seed).standard_normal([rows, cols])
    matrix = np.asarray(matrix, dtype="<f4")
    header = json.dumps({"__metadata__": {"format": "pt"},
                         "linear.weight": {"dtype": "F32", "shape": [rows, cols], "data_offsets": [0, matrix.nbytes]}})
    header_bytes = header.encode() + b" " * (-len(header) % 8)
    with open(path, "wb") as out:
        out.write(struct.pack("<Q", len(header_bytes)) + header_bytes + matrix.tobytes())


# Zero-shot labels over the image model above: for each pure colour, label
# names and the share each should get of a softmax over 100 x cosine. The
# first word points exactly where the image model maps the colour; each other
# is tilted away from it just enough for its share. Every other word is
# [UNK], square to all three colours, so the labels it names get ~1e-40 each.
# "lake" also names water_body, which therefore gets lake's share as well.
LABEL_COLOURS = {
    (255, 0, 0): [("tomato", 0.400), ("strawberry", 0.314), ("cherry", 0.286)],
    (0, 0, 255): [("lake", 0.4), ("jeans", 0.2)],
    (0, 255, 0): [("grass", 0.25), ("lime", 0.25), ("frog", 0.25), ("moss", 0.25)],
}


def label_text_folder(folder):
    """A picture-query model (mean pooling, 2_Dense into the image space) whose
    words are the directions LABEL_COLOURS asks for."""
    colours = np.array([image_direction(rgb) for rgb in LABEL_COLOURS])
    # The directions square to every colour: the last rows of V of the SVD.
    square = np.linalg.svd(colours)[2][len(colours):]
    spare = iter(square[1:])
    words = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    rows = [np.zeros(IMAGE_WIDTH), square[0], np.zeros(IMAGE_WIDTH), np.zeros(IMAGE_WIDTH), np.zeros(IMAGE_WIDTH)]
    for rgb, shares in LABEL_COLOURS.items():
        colour = image_direction(rgb)
        first_share = shares[0][1]
        for word, share in shares:
            cosine = 1 + np.log(share / first_share) / 100
            tilt = np.zeros(IMAGE_WIDTH) if cosine == 1 else next(spare)
            words.append(word)
            rows.append(cosine * colour + np.sqrt(1 - cosine * cosine) * tilt)
    # Specials are zero, so pooling over [CLS] word [SEP] keeps the word's direction.
    table = np.zeros([len(words), WIDTH], dtype=np.float32)
    table[:, :IMAGE_WIDTH] = np.array(rows)
    tokenizer_folder(folder, words=words)
    save(text_graph(token_types=False, table=table), os.path.join(folder, "model.onnx"))
    os.makedirs(os.path.join(folder, "2_Dense"), exist_ok=True)
    keep_first = np.eye(IMAGE_WIDTH, WIDTH)
    safetensors(os.path.join(folder, "2_Dense", "model.safetensors"), IMAGE_WIDTH, WIDTH, 0, keep_first)


# The meaning and picture models at the engine's own widths. The words of
# each group share one row of the meaning model's table, so a text and a
# question that share no word, only a group, lie together; every other word
# has a row of its own.
MEANING_WIDTH = 1024
PICTURE_WIDTH = 512
MEANING_GROUPS = [["car", "automobile", "sedan"], ["river", "stream", "brook"], ["invoice", "bill"]]
MEANING_WORDS = ["the", "a", "of", "quarterly", "report", "notes", "trip", "photo", "receipt", "lease",
                 "garden", "kitchen", "budget", "meeting", "weather", "music", "letter", "mother"]


def summed_text_graph(width, table):
    """Every token's row is the mean of the rows of its text, so first-token
    and mean pooling point the same way (padding and the specials have zero
    rows)."""
    nodes, inits = hidden_nodes(False, width, table=table)
    nodes[-1] = helper.make_node("Identity", ["by_id"], ["rows"])
    nodes += [
        helper.make_node("ReduceMean", ["rows"], ["averaged"], axes=[1], keepdims=1),
        helper.make_node("Mul", ["rows", "nought"], ["cleared"]),
        helper.make_node("Add", ["cleared", "averaged"], ["last_hidden_state"]),
    ]
    inits.append(numpy_helper.from_array(np.array(0, dtype=np.float32), "nought"))
    return helper.make_graph(nodes, "text", text_inputs(False), [hidden_output(width=width)], inits)


def meaning_folder(folder):
    grouped = [word for group in MEANING_GROUPS for word in group]
    words = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"] + grouped + MEANING_WORDS
    rng = np.random.default_rng(21)
    table = rng.standard_normal([len(words), MEANING_WIDTH]).astype(np.float32)
    # Specials other than [UNK] are zero, so pooling keeps the words' direction.
    table[[0, 2, 3, 4]] = 0
    for group in MEANING_GROUPS:
        row = rng.standard_normal(MEANING_WIDTH).astype(np.float32)
        for word in group:
            table[words.index(word)] = row
    tokenizer_folder(folder, words=words)
    save(summed_text_graph(MEANING_WIDTH, table), os.path.join(folder, "model.onnx"))


def image_folder(folder, width):
    os.makedirs(folder, exist_ok=True)
    save(image_graph(["image_embeds", "last_hidden_state"], width), os.path.join(folder, "model.onnx"))
    write_json(os.path.join(folder, "preprocessor_config.json"), {
        "image_processor_type": "CLIPImageProcessor", "do_resize": True, "size": {"shortest_edge": 224},
        "do_center_crop": True, "crop_size": {"height": 224, "width": 224}, "do_rescale": True,
        "rescale_factor": RESCALE, "do_normalize": True, "image_mean": CLIP_MEAN, "image_std": CLIP_STD})


# Stand-ins for the three PP-OCR models, whose answers follow what a test
# draws. The detector scores a pixel by its red level (0 to 1), so red marks
# text. The direction classifier answers fixed scores whatever it sees. The
# recogniser reads one step a column: the class whose level, 32 x class, is
# nearest the column's brightest green. Each model's first output is the one
# to read; a second one, named as other PP-OCR exports name theirs, answers
# something else, so reading by name shows.
PPOCR_DICTIONARY = "a\nb\nc\nd\ne\nf\n"  # with the space and the blank, 8 classes
PPOCR_CLASSES = 8
PPOCR_DET_MEAN = [0.485, 0.456, 0.406]
PPOCR_DET_STD = [0.229, 0.224, 0.225]
PPOCR_STRAIGHT = [0.11, 0.89]  # not upside down enough to turn
PPOCR_TURNED = [0.05, 0.95]


def const(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def channel_nodes(channel, out):
    return [helper.make_node("Slice", ["x", f"from_{channel}", f"to_{channel}", "channel_axis"], [out])], [
        const(f"from_{channel}", [channel], np.int64), const(f"to_{channel}", [channel + 1], np.int64),
        const("channel_axis", [1], np.int64)]


def ppocr_no_output_graph():
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3, "h", "w"])
    return helper.make_graph([helper.make_node("Identity", ["x"], ["unread"])], "ppocr_no_output", [x], [])


def ppocr_det_graph(input_shape=("n", 3, "h", "w")):
    nodes, inits = channel_nodes(0, "red")
    nodes += [helper.make_node("Mul", ["red", "red_std"], ["scaled"]),
              helper.make_node("Add", ["scaled", "red_mean"], ["scores"]),
              helper.make_node("Sub", ["one", "scores"], ["fetch_name_0"])]
    inits += [const("red_std", PPOCR_DET_STD[0]), const("red_mean", PPOCR_DET_MEAN[0]), const("one", 1.0)]
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, list(input_shape))
    outs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, ["n", 1, "h", "w"]) for n in ["scores", "fetch_name_0"]]
    return helper.make_graph(nodes, "ppocr_det", [x], outs, inits)


def ppocr_cls_graph(scores, input_shape=("n", 3, 48, "w")):
    nodes = [helper.make_node("ReduceMean", ["x"], ["mean"], axes=[1, 2, 3], keepdims=0),
             helper.make_node("Unsqueeze", ["mean", "batch_axis"], ["column"]),
             helper.make_node("Mul", ["column", "zero"], ["nothing"]),
             helper.make_node("Add", ["nothing", "scores"], ["direction"]),
             helper.make_node("Add", ["nothing", "swapped"], ["save_infer_model/scale_0.tmp_1"])]
    inits = [const("batch_axis", [1], np.int64), const("zero", 0.0), const("scores", [scores]),
             const("swapped", [scores[::-1]])]
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, list(input_shape))
    outs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, ["n", 2])
            for n in ["direction", "save_infer_model/scale_0.tmp_1"]]
    return helper.make_graph(nodes, "ppocr_cls", [x], outs, inits)


def ppocr_rec_graph(classes=PPOCR_CLASSES, output="steps", declared_classes=None):
    """output: "steps" gives [n, columns, classes]; "flat" the same values as
    [n, columns x classes]; "integers" the steps as 64-bit integers."""
    nodes, inits = channel_nodes(1, "green")
    nodes += [helper.make_node("ReduceMax", ["green"], ["brightest"], axes=[2], keepdims=0),
              helper.make_node("Transpose", ["brightest"], ["by_column"], perm=[0, 2, 1]),
              helper.make_node("Mul", ["by_column", "half"], ["halved"]),
              helper.make_node("Add", ["halved", "half"], ["unit"]),
              helper.make_node("Mul", ["unit", "full"], ["level"]),
              helper.make_node("Sub", ["level", "class_levels"], ["off"]),
              helper.make_node("Mul", ["off", "off"], ["squared"]),
              helper.make_node("Mul", ["squared", "sharpness"], ["logits"]),
              helper.make_node("Softmax", ["logits"], ["steps"], axis=2),
              helper.make_node("Neg", ["steps"], ["fetch_name_0"])]
    inits += [const("half", 0.5), const("full", 255.0), const("sharpness", -1.0 / 64)]
    if declared_classes is None:
        inits.append(const("class_levels", [32.0 * k for k in range(classes)]))
    else:
        # Levels counted from the input, so the runtime cannot know the
        # class count before a run either.
        nodes[:0] = [helper.make_node("ReduceMax", ["x"], ["any"], keepdims=0),
                     helper.make_node("Mul", ["any", "nought"], ["none"]),
                     helper.make_node("Add", ["none", "level_limit"], ["limit"]),
                     helper.make_node("Range", ["level_start", "limit", "level_step"], ["class_levels"])]
        inits += [const("nought", 0.0), const("level_limit", 32.0 * classes), const("level_start", 0.0),
                  const("level_step", 32.0)]
    last = classes if declared_classes is None else declared_classes
    first = helper.make_tensor_value_info("steps", TensorProto.FLOAT, ["n", "columns", last])
    if output == "flat":
        nodes.append(helper.make_node("Flatten", ["steps"], ["flat"], axis=1))
        first = helper.make_tensor_value_info("flat", TensorProto.FLOAT, ["n", "values"])
    elif output == "integers":
        nodes.append(helper.make_node("Cast", ["steps"], ["integers"], to=TensorProto.INT64))
        first = helper.make_tensor_value_info("integers", TensorProto.INT64, ["n", "columns", last])
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3, 48, "w"])
    decoy = helper.make_tensor_value_info("fetch_name_0", TensorProto.FLOAT, ["n", "columns", classes])
    return helper.make_graph(nodes, "ppocr_rec", [x], [first, decoy], inits)


def ppocr_folder(folder, det=None, cls=None, rec=None):
    os.makedirs(folder, exist_ok=True)
    save(det or ppocr_det_graph(), os.path.join(folder, "ch_PP-OCRv4_det_infer.onnx"))
    save(cls or ppocr_cls_graph(PPOCR_STRAIGHT), os.path.join(folder, "ch_ppocr_mobile_v2.0_cls_infer.onnx"))
    save(rec or ppocr_rec_graph(), os.path.join(folder, "ch_PP-OCRv4_rec_infer.onnx"))
    with open(os.path.join(folder, "ppocr_keys_v1.txt"), "w", encoding="utf-8") as out:
        out.write(PPOCR_DICTIONARY)


def ppocr_folders(out):
    ppocr_folder(os.path.join(out, "ppocr"))
    ppocr_folder(os.path.join(out, "ppocr_turned"), cls=ppocr_cls_graph(PPOCR_TURNED))
    ppocr_folder(os.path.join(out, "ppocr_flat"), rec=ppocr_rec_graph(output="flat"))
    ppocr_folder(os.path.join(out, "ppocr_mismatch"), rec=ppocr_rec_graph(PPOCR_CLASSES + 1))
    ppocr_folder(os.path.join(out, "ppocr_mismatch_unknown"),
                 rec=ppocr_rec_graph(PPOCR_CLASSES + 1, declared_classes="classes"))
    # Runtime failures, one model at a time: inputs of a fixed size no
    # picture here has, an output that is not 32-bit floats, and no output.
    ppocr_folder(os.path.join(out, "ppocr_det_fixed"), det=ppocr_det_graph((1, 3, 64, 64)))
    ppocr_folder(os.path.join(out, "ppocr_det_no_output"), det=ppocr_no_output_graph())
    ppocr_folder(os.path.join(out, "ppocr_cls_fixed"), cls=ppocr_cls_graph(PPOCR_STRAIGHT, (1, 3, 48, 100)))
    ppocr_folder(os.path.join(out, "ppocr_rec_integers"), rec=ppocr_rec_graph(output="integers"))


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

    image_folder(os.path.join(out, "image"), IMAGE_WIDTH)

    label_text_folder(os.path.join(out, "label_text"))
    meaning_folder(os.path.join(out, "meaning"))
    image_folder(os.path.join(out, "picture"), PICTURE_WIDTH)

    ppocr_folders(out)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_onnx.py OUT")
    main(sys.argv[1])
