"""Every code and fixed layout that python/krel states by hand, against the
C++ headers that define them: the command codes and item lists of the
engine server's command schema, the host's record (constants, kinds, header
fields) and its own answer codes, the item buffer's tail, the image and
tensor records, pixel formats and element types.

The values are read from the headers' source, so the suite needs no extra
build step; a declaration the reader cannot find fails the test with the
name it looked for, never passes it."""

import os
import re
import struct

import pytest

from krel import errors, inspect, wire

from conftest import ROOT

SCHEMA_HEADER = "protocol/include/krel/engine_command_schema.h"
RPC_RECORD_HEADER = "platform/rpc/include/krel/rpc/rpc_record.h"
RPC_RECORD_SOURCE = "platform/rpc/src/rpc_record.cpp"
ITEM_BUFFER_HEADER = "protocol/include/krel/protocol/serialize_util.h"
TENSOR_UTIL_HEADER = "cvengine/interfaces/krel/tensor_util.h"
IMAGE_BUFFER_HEADER = "platform/buffer/include/krel/buffer/image_buffer.h"
TENSOR_BUFFER_HEADER = "platform/buffer/include/krel/buffer/neural_network_buffer.h"


def source(relative, comments=False):
    """The text of `relative` (a path under the tree); without comments
    unless `comments`."""
    path = os.path.join(ROOT, relative)
    if not os.path.exists(path):
        pytest.fail("%s does not exist" % relative)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if comments:
        return text
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def one(pattern, text, what):
    found = re.findall(pattern, text, flags=re.S)
    assert len(found) == 1, "%s: %d matches of %r" % (what, len(found), pattern)
    return found[0]


def integer(literal):
    return int(re.sub(r"[uUlL]+$", "", literal.strip()), 0)


def constant(text, name):
    """The value of `constexpr T name = V;` (an integer, or a string for
    `char name[] = "..."`)."""
    value = one(r"\b%s(?:\[\])?\s*=\s*([^;]+);" % name, text, name).strip()
    if value.startswith('"'):
        return one(r'^"([^"\\]*)"$', value, name)
    return integer(value)


def enum(text, name):
    """{enumerator: value} of `enum [class] name [: T] { A = 1, ... }`."""
    body = one(r"\benum\s+(?:class\s+)?%s\b[^{;]*\{([^}]*)\}" % name, text, "enum " + name)
    out = {}
    for entry in filter(None, (e.strip() for e in body.split(","))):
        key, value = (part.strip() for part in one(r"^(\w+\s*)=(.+)$", entry, name + " entry"))
        out[key] = integer(value)
    return out


def snake(camel):
    """RegisterListener -> REGISTER_LISTENER."""
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", camel).upper()


def without(prefix, mapping):
    assert all(key.startswith(prefix) for key in mapping), (prefix, sorted(mapping))
    return {snake(key[len(prefix):]): value for key, value in mapping.items()}


STRUCT_CODES = {"uint8_t": "B", "int8_t": "b", "uint16_t": "H", "int16_t": "h", "uint32_t": "I", "int32_t": "i",
                "uint64_t": "Q", "int64_t": "q"}


def struct_fields(text, name):
    """[(field, struct code, count)] of a plain `struct name { T a; T b[N]; }`."""
    body = one(r"\bstruct\s+%s\s*\{([^}]*)\}" % name, text, "struct " + name)
    fields = []
    for declaration in filter(None, (d.strip() for d in body.split(";"))):
        kind, field, count = one(r"^(\w+)\s+(\w+)(?:\[(\d+)\])?$", declaration, "%s field" % name)
        assert kind in STRUCT_CODES, "%s.%s: no struct code for %s" % (name, field, kind)
        fields.append((field, STRUCT_CODES[kind], int(count or 1)))
    return fields


def expanded(fmt):
    """'<6i' -> '<iiiiii', so that two spellings of one layout compare equal."""
    return fmt[0] + "".join(code * int(count or 1) for count, code in re.findall(r"(\d*)([a-zA-Z])", fmt[1:]))


def struct_format(fields):
    return "<" + "".join(code * count for _, code, count in fields)


def static_sizes(text):
    return {name: int(size) for name, size in re.findall(r"static_assert\(\s*sizeof\((\w+)\)\s*==\s*(\d+)", text)}


def static_offsets(text, name):
    return {field: int(offset) for field, offset in
            re.findall(r"static_assert\(\s*offsetof\(%s,\s*(\w+)\)\s*==\s*(\d+)" % name, text)}


def switch_sizes(text, function, enum_name):
    """{enumerator: N} of a `switch` whose `case E::A: case E::B: return N;`
    arms make up the body of `function`."""
    body = one(r"\b%s\([^)]*\)\s*\{(.*?)\n\}" % function, text, function)
    out, pending = {}, []
    for word, number in re.findall(r"case\s+%s::(\w+)\s*:|return\s+(\d+)\s*;" % enum_name, body):
        if word:
            pending.append(word)
        elif pending:
            out.update((name, int(number)) for name in pending)
            pending = []
    return out


# The command schema ------------------------------------------------------------


def test_command_codes_and_handler():
    schema = source(SCHEMA_HEADER)
    codes = without("kEngineCommand", enum(schema, "EngineCommand"))
    assert codes == {name: getattr(wire, name) for name in ("INIT", "PROCESS", "DEINIT", "REGISTER_LISTENER",
                                                            "DESTROY")}
    assert constant(schema, "kEngineHandlerName") == wire.ENGINE_HANDLER
    assert constant(schema, "kEngineErrorKey").encode() == wire.ENGINE_ERROR_KEY
    assert constant(schema, "kEngineErrorMaxBytes") == wire.FAILURE_REASON_MAX_BYTES


def schema_tables():
    """{list name: [(item name, kind, size or None)]} and {command code:
    (request list name, reply list name or None)} of the schema header."""
    schema = source(SCHEMA_HEADER)
    sizes = static_sizes(schema)
    items = {}
    for name, item, kind, size in re.findall(
            r"constexpr\s+CommandItem\s+(\w+)\s*=\s*\{\s*\"(\w+)\",\s*CommandItemKind::(\w+),\s*([^}]+?)\s*\}",
            schema):
        if size == "kVariableItemSize":
            size = None
        elif size.startswith("sizeof("):
            size = sizes[size[len("sizeof("):-1]]
        else:
            size = integer(size)
        items[name] = (item, kind, size)
    lists = {name: [items[entry.strip()] for entry in body.split(",")] for name, body in
             re.findall(r"constexpr\s+CommandItem\s+(\w+)\[\]\s*=\s*\{([^}]*)\}", schema)}
    table = one(r"\bkEngineCommands\[\]\s*=\s*\{(.*?)\};", schema, "kEngineCommands")
    codes = enum(schema, "EngineCommand")
    commands = {}
    entry = (r"\{\s*(kEngineCommand\w+),\s*\"[^\"]*\",\s*ListOf\((\w+)\),"
             r"\s*(ListOf\(\w+\)|CommandItemList\{nullptr,\s*0\})")
    for code, request, reply in re.findall(entry, table):
        commands[codes[code]] = (request, reply[len("ListOf("):-1] if reply.startswith("ListOf(") else None)
    assert len(items) >= 9 and len(lists) >= 7 and set(commands) == set(codes.values()), (items, lists, commands)
    return lists, commands


# inspect's names for the schema's item kinds
KINDS = {"id": "kServiceId", "fixed": "kFixedSizeInfo", "bytes": "kBytes", "context": "kContext",
         "count": "kTensorCount", "records": "kTensorRecords"}
# (inspect layout, command, which region); the description string is no command's
LAYOUTS = [("init-request", wire.INIT, "request"), ("listener-request", wire.REGISTER_LISTENER, "request"),
           ("process-request", wire.PROCESS, "request"), ("id-request", wire.DEINIT, "request"),
           ("id-request", wire.DESTROY, "request"), ("id-reply", wire.INIT, "reply"),
           ("id-reply", wire.REGISTER_LISTENER, "reply"), ("context-reply", wire.PROCESS, "reply"),
           ("failure-reply", None, "kFailureReplyItems"), ("description", None, "kTensorDescriptionItems")]


@pytest.mark.parametrize("layout, command, region", LAYOUTS,
                         ids=["%s-%s" % (layout[0], layout[1]) for layout in LAYOUTS])
def test_inspect_item_lists_are_the_schema_lists(layout, command, region):
    lists, commands = schema_tables()
    name = region if command is None else commands[command][0 if region == "request" else 1]
    ours = [(item, KINDS[kind], size) for item, kind, size in inspect._LISTS[layout]]
    assert ours == lists[name], layout


def test_commands_without_a_reply_region():
    _, commands = schema_tables()
    assert {code for code, (_, reply) in commands.items() if reply is None} == {wire.DEINIT, wire.DESTROY}


def item_lengths(data):
    """The lengths of the items of an item buffer that holds nothing else."""
    lengths, position = [], 0
    while position + 4 < len(data):
        (length,) = struct.unpack_from("<I", data, position)
        lengths.append(length)
        position += 4 + length
    assert data[position:] == wire.TAIL, "no tail where the items end"
    return lengths


BUILDERS = [(wire.INIT, wire.init_request(7, "FaceDetect", "/x.so", {"k": "v"})),
            (wire.PROCESS, wire.process_request(7, 2, 1, {"k": "v"})),
            (wire.DEINIT, wire.service_id_request(7)),
            (wire.REGISTER_LISTENER, wire.register_listener_request(7, "Echo", "/e.so")),
            (wire.DESTROY, wire.service_id_request(7))]


@pytest.mark.parametrize("command, data", BUILDERS, ids=[str(b[0]) for b in BUILDERS])
def test_request_builders_write_the_schema_items(command, data):
    lists, commands = schema_tables()
    items = lists[commands[command][0]]
    lengths = item_lengths(data)
    assert len(lengths) == len(items)
    for (name, _, size), length in zip(items, lengths):
        if size is not None:
            assert length == size, name


def test_fixed_size_info():
    schema = source(SCHEMA_HEADER)
    fields = struct_fields(schema, "FixedSizeInfo")
    assert expanded(wire._FIXED.format) == struct_format(fields)
    assert wire._FIXED.size == static_sizes(schema)["FixedSizeInfo"]
    offsets = static_offsets(schema, "FixedSizeInfo")
    assert set(offsets) == {field for field, _, _ in fields}
    # The builder puts each value where the C++ struct has that field.
    fixed = wire.process_request(0x0102030405060708, 9, 10, {})[4:4 + wire._FIXED.size]
    values = {"serviceId": 0x0102030405060708, "inputCount": 9, "outputCount": 10}
    for field, code, _ in fields:
        assert struct.unpack_from("<" + code, fixed, offsets[field])[0] == values[field], field


# The host's records ------------------------------------------------------------


def test_record_constants_and_kinds():
    header = source(RPC_RECORD_HEADER)
    limits = {snake(name): integer(value) for name, value in
              re.findall(r"constexpr\s+(?:uint\d+_t|size_t)\s+kRpc(\w+)\s*=\s*(\w+)\s*;", header)}
    assert len(limits) >= 6, limits
    assert limits == {name: getattr(wire, name) for name in limits}
    kinds = without("kRpc", enum(header, "RpcRecordKind"))
    assert kinds == {name: getattr(wire, name) for name in kinds}
    assert sorted(kinds.values()) == sorted(wire.RECORD_KINDS)


def test_host_codes():
    header = source(RPC_RECORD_HEADER)
    codes = {"HOST_" + snake(name): int(value) for name, value in
             re.findall(r"constexpr\s+int32_t\s+kRpc(\w+)\s*=\s*(-\d+)\s*;", header)}
    ours = {name: getattr(errors, name) for name in dir(errors) if name.startswith("HOST_") and name.isupper()}
    ours.pop("HOST_CODE_MEANINGS")
    assert len(codes) >= 5 and codes == ours
    assert set(errors.HOST_CODE_MEANINGS) == set(codes.values())
    assert all(getattr(wire, name) == code for name, code in codes.items())


def test_record_header_fields():
    # The header's field table ("offset width field"), the order the encoder
    # writes them in, and the Python header struct must all agree.
    table = [(int(offset), int(width), field) for offset, width, field in
             re.findall(r"^//\s+(\d+)\s+(\d+)\s+(\w+)\s", source(RPC_RECORD_HEADER, comments=True), flags=re.M)]
    assert [field for _, _, field in table] == ["magic", "version", "kind", "callId", "code", "nameLength",
                                               "handleCount", "flags"]
    assert all(a[0] + a[1] == b[0] for a, b in zip(table, table[1:]))
    assert table[-1][0] + table[-1][1] == wire.RECORD_HEADER_SIZE == wire._HEADER.size
    encoder = one(r"Status EncodeRpcRecord\([^)]*\)\s*\{(.*?)\n\}", source(RPC_RECORD_SOURCE), "EncodeRpcRecord")
    header_writes = encoder[:encoder.index("insert(")]  # what comes before the name
    assert [int(bits) // 8 for bits in re.findall(r"\bPut(16|32|64)\(", header_writes)] == [w for _, w, _ in table]
    codes = expanded(wire._HEADER.format)[1:]
    assert [struct.calcsize("<" + c) for c in codes] == [w for _, w, _ in table]
    # Each value lands at its field's offset.
    data = wire.encode_record(wire.LISTENER_REPLY, 0x1122334455667788, -3, b"abc", (5, 6))
    values = {"magic": wire.RECORD_MAGIC, "version": wire.RECORD_VERSION, "kind": wire.LISTENER_REPLY,
              "callId": 0x1122334455667788, "code": -3, "nameLength": 3, "handleCount": 2, "flags": 0}
    for (offset, _, field), code in zip(table, codes):
        assert struct.unpack_from("<" + code, data, offset)[0] == values[field], field


# Item buffers, image and tensor records ---------------------------------------


def test_item_buffer_tail():
    header = source(ITEM_BUFFER_HEADER)
    assert constant(header, "TAIL_MAGIC_NUMBER") == wire.TAIL_MAGIC
    assert wire.TAIL == struct.pack("<I", constant(header, "TAIL_MAGIC_NUMBER"))


RECORDS = [("ImageBufferSerializeInfo", wire.IMAGE_RECORD,
            wire.image_record(7, 5, "RGBA8888", stride=40, offset=12),
            {"width": 7, "height": 5, "stride": 40, "format": wire.RGBA8888, "offset": 12, "reserved": 0}),
           ("NeuralNetworBufferSerializeInfo", wire.TENSOR_RECORD, wire.tensor_record("INT8", (2, 3, 4)),
            {"elementType": wire.INT8, "shape": (1, 2, 3, 4)})]


@pytest.mark.parametrize("name, layout, record, values", RECORDS, ids=[r[0] for r in RECORDS])
def test_description_records(name, layout, record, values):
    header = source(TENSOR_UTIL_HEADER)
    fields = struct_fields(header, name)
    assert expanded(layout.format) == struct_format(fields)
    assert layout.size == static_sizes(header)[name]
    offset = 0
    for field, code, count in fields:
        got = struct.unpack_from("<%d%s" % (count, code), record, offset)
        assert (got if count > 1 else got[0]) == values[field], field
        offset += struct.calcsize("<%d%s" % (count, code))


ENUMS = [(IMAGE_BUFFER_HEADER, "PixelFormat", wire.PIXEL_FORMATS, "PixelFormatBytesPerPixel", wire.bytes_per_pixel),
         (TENSOR_BUFFER_HEADER, "ElementType", wire.ELEMENT_TYPES, "ElementTypeSize", wire.element_size)]


@pytest.mark.parametrize("path, name, ours, sizes, size_of", ENUMS, ids=[e[1] for e in ENUMS])
def test_pixel_formats_and_element_types(path, name, ours, sizes, size_of):
    header = source(path)
    theirs = enum(header, name)
    assert theirs == ours
    widths = switch_sizes(header, sizes, name)
    assert set(widths) == set(theirs)
    assert {key: size_of(key) for key in theirs} == widths
