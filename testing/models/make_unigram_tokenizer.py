#!/usr/bin/python3
"""Writes the tokenizer.json of a model spm_train made, laid out as the
XLM-R family's files are: Precompiled + Replace normalizer, Metaspace
pre-tokenizer, Unigram model, "<s> $A </s>" template, "<mask>" appended.

Usage: make_unigram_tokenizer.py MODEL OUT

The .model file is a protobuf message; its few fields we need are read here
from the wire format directly, so the script needs nothing beyond Python.
"""

import base64
import json
import struct
import sys

# Field numbers of the model message and its nested messages.
MODEL_VOCAB, MODEL_NORMALIZER = 1, 3
ENTRY_TEXT, ENTRY_SCORE, ENTRY_KIND = 1, 2, 3
NORMALIZER_CHARSMAP = 2
KIND_UNKNOWN, KIND_CONTROL = 2, 3


def varint(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, at
        shift += 7


def fields(data):
    """(number, wire type, value) of each field of one message."""
    at = 0
    while at < len(data):
        key, at = varint(data, at)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, at = varint(data, at)
        elif wire == 1:
            value, at = data[at:at + 8], at + 8
        elif wire == 2:
            length, at = varint(data, at)
            value, at = data[at:at + length], at + length
        elif wire == 5:
            value, at = data[at:at + 4], at + 4
        else:
            raise ValueError(f"wire type {wire} at byte {at}")
        yield number, wire, value


def read_model(path):
    vocab, charsmap = [], b""
    with open(path, "rb") as f:
        data = f.read()
    for number, _, value in fields(data):
        if number == MODEL_VOCAB:
            entry = {"text": "", "score": 0.0, "kind": 1}
            for n, _, v in fields(value):
                if n == ENTRY_TEXT:
                    entry["text"] = v.decode("utf-8")
                elif n == ENTRY_SCORE:
                    entry["score"] = struct.unpack("<f", v)[0]
                elif n == ENTRY_KIND:
                    entry["kind"] = v
            vocab.append(entry)
        elif number == MODEL_NORMALIZER:
            for n, _, v in fields(value):
                if n == NORMALIZER_CHARSMAP:
                    charsmap = v
    return vocab, charsmap


def added(token_id, content, lstrip=False):
    return {"id": token_id, "content": content, "single_word": False, "lstrip": lstrip, "rstrip": False,
            "normalized": False, "special": True}


def main():
    model_path, out_path = sys.argv[1], sys.argv[2]
    vocab, charsmap = read_model(model_path)
    ids = {entry["text"]: i for i, entry in enumerate(vocab)}
    unk_id = next(i for i, entry in enumerate(vocab) if entry["kind"] == KIND_UNKNOWN)
    # As the XLM-R files do: the control and unknown entries score 0, and the
    # mask token comes last, taking the spaces before it.
    scores = [[e["text"], 0.0 if e["kind"] in (KIND_UNKNOWN, KIND_CONTROL) else e["score"]] for e in vocab]
    scores.append(["<mask>", 0.0])
    specials = [added(i, e["text"]) for i, e in enumerate(vocab) if e["kind"] in (KIND_UNKNOWN, KIND_CONTROL)]
    specials.append(added(len(vocab), "<mask>", lstrip=True))
    metaspace = {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True,
                 "prepend_scheme": "always", "split": True}

    def special(name, type_id=0):
        return {"SpecialToken": {"id": name, "type_id": type_id}}

    def sequence(name, type_id=0):
        return {"Sequence": {"id": name, "type_id": type_id}}

    tokenizer = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": specials,
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode("ascii")},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
        ]},
        "pre_tokenizer": metaspace,
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [special("<s>"), sequence("A"), special("</s>")],
            "pair": [special("<s>"), sequence("A"), special("</s>"), special("</s>"), sequence("B"),
                     special("</s>")],
            "special_tokens": {name: {"id": name, "ids": [ids[name]], "tokens": [name]} for name in ("<s>", "</s>")},
        },
        "decoder": dict(metaspace),
        "model": {"type": "Unigram", "unk_id": unk_id, "vocab": scores, "byte_fallback": False},
    }
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False, indent=2)


if __name__ == "__main__":
    main()
