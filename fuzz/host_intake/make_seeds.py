#!/usr/bin/env python3
"""Writes the seed corpus of host_intake_fuzzer into corpus/.

The seeds are committed; run this again only to change them:
    python3 fuzz/host_intake/make_seeds.py
Each seed is: mode byte, parameter byte, distinct-descriptor count, one kind
byte per distinct descriptor, then the message (see the fuzzer's opening
comment for what the bits mean).
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")

CALL, REPLY, SET_LISTENER, LISTENER_REPLY, EVENT = 1, 2, 3, 4, 5

# Mode bits.
COUNT_PARAM, COUNT_DECLARED, COUNT_MORE, COUNT_LESS = 0, 1, 2, 3
NO_HANDLER, SHUTTING_DOWN, TOO_MANY, TAKEN = 0 << 2, 1 << 2, 2 << 2, 3 << 2
FULL_CLIENT, OVERSIZE, TIGHT, HANG_UP = 0x10, 0x20, 0x40, 0x80

# Descriptor kinds.
def memfd(units):
    return (units << 2) | 0

PIPE_READ, PIPE_WRITE, DEV_NULL = 1, 2, 3


def record(kind, name, sizes=(), call_id=7, code=1001, flags=0, magic=0x4350524B, version=1):
    name = name.encode() if isinstance(name, str) else name
    header = struct.pack("<IHHQiHHI", magic, version, kind, call_id, code, len(name), len(sizes), flags)
    return header + name + b"".join(struct.pack("<I", s) for s in sizes)


def seed(mode, param, kinds, message):
    return bytes([mode, param, len(kinds)]) + bytes(kinds) + message


HANDLER = "engine_rpc_handle"
SEEDS = {
    "call_no_handles": seed(COUNT_PARAM, 0, [], record(CALL, HANDLER)),
    "call_two_memfds": seed(COUNT_DECLARED, 0, [memfd(4), memfd(1)], record(CALL, HANDLER, [3988, 997])),
    "call_taken": seed(COUNT_DECLARED | TAKEN, 0, [memfd(2), PIPE_WRITE, DEV_NULL],
                       record(CALL, HANDLER, [1994, 0, 0])),
    "call_too_many": seed(COUNT_DECLARED | TOO_MANY, 0x80, [memfd(1)], record(CALL, HANDLER, [997])),
    "call_shutting_down": seed(COUNT_DECLARED | SHUTTING_DOWN, 0, [PIPE_READ], record(CALL, HANDLER, [0])),
    "set_listener_pipe": seed(COUNT_DECLARED | NO_HANDLER, 0, [PIPE_READ], record(SET_LISTENER, HANDLER, [0])),
    "set_listener_taken": seed(COUNT_DECLARED | TAKEN, 0, [], record(SET_LISTENER, HANDLER)),
    "call_one_more": seed(COUNT_MORE, 0, [memfd(1), DEV_NULL], record(CALL, HANDLER, [997])),
    "call_one_less": seed(COUNT_LESS, 0, [memfd(1), memfd(2)], record(CALL, HANDLER, [997, 1994])),
    "call_253_handles": seed(COUNT_DECLARED | TAKEN, 0, [memfd(1)], record(CALL, HANDLER, [997] * 253)),
    "reply_kind": seed(COUNT_DECLARED, 0, [memfd(1)], record(REPLY, HANDLER, [997], code=0)),
    "event_kind": seed(COUNT_PARAM, 0, [], record(EVENT, HANDLER, call_id=0)),
    "bad_flags": seed(COUNT_DECLARED, 0, [DEV_NULL], record(CALL, HANDLER, [0], flags=1)),
    "bad_magic": seed(COUNT_PARAM, 0, [], record(CALL, HANDLER, magic=0x4350524C)),
    "bad_version": seed(COUNT_PARAM, 0, [], record(SET_LISTENER, HANDLER, version=2)),
    "trailing_byte": seed(COUNT_DECLARED, 0, [], record(CALL, HANDLER) + b"\0"),
    "short_header": seed(COUNT_PARAM, 1, [memfd(1)], record(CALL, HANDLER)[:20]),
    "empty_message": seed(COUNT_PARAM, 0, [], b""),
    "empty_with_descriptor": seed(COUNT_PARAM, 2, [PIPE_WRITE], b""),
    "oversize_call": seed(COUNT_DECLARED | OVERSIZE, 3, [memfd(1)], record(CALL, HANDLER, [997])),
    "full_client_refused": seed(COUNT_DECLARED | FULL_CLIENT, 0, [memfd(1)], record(CALL, HANDLER, [997])),
    "full_client_malformed": seed(COUNT_PARAM | FULL_CLIENT, 1, [], record(SET_LISTENER, HANDLER, flags=4)),
    "full_client_taken": seed(COUNT_DECLARED | FULL_CLIENT | TAKEN, 0, [], record(CALL, HANDLER)),
    "descriptors_lost": seed(COUNT_DECLARED | TIGHT, 1 << 3, [memfd(1), PIPE_READ],
                             record(CALL, HANDLER, [997, 0, 0])),
    "hang_up_refused": seed(COUNT_DECLARED | HANG_UP, 0, [DEV_NULL], record(CALL, HANDLER, [0])),
    "hang_up_taken": seed(COUNT_DECLARED | HANG_UP | TAKEN, 0, [DEV_NULL], record(SET_LISTENER, HANDLER, [0])),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in sorted(SEEDS.items()):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
