#!/usr/bin/env python3
"""Writes the seed corpora of the serialization fuzzers into corpus/<target>/.

The seeds are committed; run this again only to change them:
    python3 fuzz/serialization/make_seeds.py
Each seed is a reference encoding or a request as a client really sends it.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
TAIL = struct.pack("<I", 123456)


def le32(v):
    return struct.pack("<I", v)


def item(content):
    return le32(len(content)) + content


def items(*contents):
    return b"".join(item(c) for c in contents) + TAIL


def context(pairs):
    out = le32(len(pairs))
    for key, value in sorted(pairs.items()):
        out += item(key) + item(value)
    return out


EXAMPLE_CONTEXT = context({b"fps": b"30", b"mode": b"1"})  # 30 bytes
assert len(EXAMPLE_CONTEXT) == 30
EXAMPLE_ITEMS = items(struct.pack("<Q", 101), b"abc")  # 23 bytes
assert len(EXAMPLE_ITEMS) == 23
REPLY = items(EXAMPLE_CONTEXT)  # 38 bytes
assert len(REPLY) == 38
CONFIG = context({b"model": b"fd.bin", b"threads": b"2", b"": b"", b"score": b""})
INIT = items(struct.pack("<Q", 0), b"face_detect", b"/opt/engines/libface.so", CONFIG)
INIT_AGAIN = items(struct.pack("<Q", 100), b"face_detect", b"/opt/engines/libface.so", EXAMPLE_CONTEXT)
PROCESS = items(struct.pack("<QII", 100, 2, 1), EXAMPLE_CONTEXT)
PROCESS_EMPTY = items(struct.pack("<QII", 100, 0, 0), le32(0))
SERVICE_ID = items(struct.pack("<Q", 100))
LISTENER = items(struct.pack("<Q", 0), b"face_detect", b"/opt/engines/libface.so")
IMAGE_RECORD = struct.pack("<6i", 1920, 1080, 3, 0, 1920 * 3, 0)
NN_RECORD = struct.pack("<5i", 1, 3, 224, 224, 0)
IMAGE_TENSORS = items(le32(2), IMAGE_RECORD * 2)
NN_TENSORS = items(le32(1), NN_RECORD)
NO_TENSORS = items(le32(0), b"")


def selector(kind, tensors=0):
    return bytes([kind | (tensors << 3)])


LIST_SEEDS = {
    "init": selector(0) + INIT,
    "init_again": selector(0) + INIT_AGAIN,
    "process": selector(1) + PROCESS,
    "process_empty": selector(1) + PROCESS_EMPTY,
    "deinit_destroy": selector(2) + SERVICE_ID,
    "register_listener": selector(3) + LISTENER,
    "image_tensors_2": selector(4, 2) + IMAGE_TENSORS,
    "image_tensors_0": selector(4, 0) + NO_TENSORS,
    "nn_tensors_1": selector(5, 1) + NN_TENSORS,
    "example_23": selector(6) + EXAMPLE_ITEMS,
    "reply_38": selector(7) + REPLY,
}

CONTEXT_SEEDS = {
    "example_30": EXAMPLE_CONTEXT,
    "empty": le32(0),
    "config": CONFIG,
    "duplicate_keys": le32(2) + item(b"k") + item(b"1") + item(b"k") + item(b"2"),
    "truncated_pair": EXAMPLE_CONTEXT[:21],
}


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


write("item_buffer_fuzzer", LIST_SEEDS)
write("context_fuzzer", CONTEXT_SEEDS)
# The handle target: selector, claimed size minus region size (int16), the
# descriptor's kind (0 memfd, 1 sealed memfd, 2 O_PATH of a memfd, 3 regular
# file with a name, 4 pipe), content.
MEMFD, SEALED, PATH_ONLY, NAMED_FILE, PIPE = range(5)


def handle_seed(selector_byte, delta, kind, content):
    return selector_byte + struct.pack("<hB", delta, kind) + content


handle_seeds = {name: handle_seed(data[:1], 0, MEMFD, data[1:]) for name, data in LIST_SEEDS.items()}
handle_seeds["claims_one_more"] = handle_seed(selector(0), 1, MEMFD, INIT)
handle_seeds["claims_next_page"] = handle_seed(selector(6), 8192, MEMFD, EXAMPLE_ITEMS)
handle_seeds["claims_less"] = handle_seed(selector(6), -4, MEMFD, EXAMPLE_ITEMS + b"\0\0\0\0")
handle_seeds["sealed_init"] = handle_seed(selector(0), 0, SEALED, INIT)
handle_seeds["path_only_init"] = handle_seed(selector(0), 0, PATH_ONLY, INIT)
handle_seeds["named_file_init"] = handle_seed(selector(0), 0, NAMED_FILE, INIT)
handle_seeds["pipe_init"] = handle_seed(selector(0), 0, PIPE, INIT)
write("handle_fuzzer", handle_seeds)
