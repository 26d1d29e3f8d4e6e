"""Byte layouts of the host transport and the engine server's regions.

Everything here works on bytes in memory: records (one per socket message),
item buffers (the content of every request and reply region and of tensor
description strings), Context encodings, image and tensor records. The
layouts are the ones docs/protocol.md describes; the integers are
little-endian, packed, at any offset.

Stateless; safe from any thread. Nothing here owns a descriptor.
"""

import struct

from .errors import (HOST_CODE_MEANINGS, HOST_MALFORMED, HOST_NO_HANDLER, HOST_SHUTTING_DOWN,  # noqa: F401
                     HOST_TOO_MANY_CALLS, HOST_WORKER_ENDED, BadReply, InvalidArgument, host_code_meaning)

# Records -------------------------------------------------------------------

RECORD_MAGIC = 0x4350524B  # the bytes "KRPC"
RECORD_VERSION = 1
RECORD_HEADER_SIZE = 28
MAX_RECORD_SIZE = 65536
MAX_NAME_LENGTH = 255
MAX_HANDLES = 253

CALL = 1
REPLY = 2
SET_LISTENER = 3
LISTENER_REPLY = 4
EVENT = 5
RECORD_KINDS = (CALL, REPLY, SET_LISTENER, LISTENER_REPLY, EVENT)

# A REPLY's negative codes are the host's own answers: krel.errors defines them
# (HOST_NO_HANDLER ... HOST_WORKER_ENDED, host_code_meaning), since HostRefused
# is what they become, and they are imported above so that wire names them too.

RECORD_HEADER = _HEADER = struct.Struct("<IHHQiHHI")
# The size list of a record of n regions: SIZE_LISTS[n].
SIZE_LISTS = tuple(struct.Struct("<%dI" % n) for n in range(MAX_HANDLES + 1))


class Record:
    """One record without its descriptors."""

    __slots__ = ("kind", "call_id", "code", "name", "sizes")

    def __init__(self, kind, call_id, code, name, sizes=()):
        self.kind = kind
        self.call_id = call_id
        self.code = code
        self.name = name  # bytes
        self.sizes = list(sizes)

    def __repr__(self):
        return "Record(kind=%d, call_id=%d, code=%d, name=%r, sizes=%r)" % (
            self.kind, self.call_id, self.code, self.name, self.sizes)


def encode_record(kind, call_id, code, name, sizes=()):
    """The bytes of one record; InvalidArgument for what no record can hold."""
    if isinstance(name, str):
        name = name.encode()
    if kind not in RECORD_KINDS:
        raise InvalidArgument("record kind %r is not a record kind" % (kind,))
    if not 1 <= len(name) <= MAX_NAME_LENGTH:
        raise InvalidArgument("handler name of %d bytes, 1 to 255 fit" % len(name))
    if len(sizes) > MAX_HANDLES:
        raise InvalidArgument("%d regions in one record, at most 253 fit" % len(sizes))
    for size in sizes:
        if not 0 <= size <= 0xFFFFFFFF:
            raise InvalidArgument("region size %r does not fit in 32 bits" % (size,))
    header = _HEADER.pack(RECORD_MAGIC, RECORD_VERSION, kind, call_id & 0xFFFFFFFFFFFFFFFF, code, len(name),
                          len(sizes), 0)
    return header + name + struct.pack("<%dI" % len(sizes), *sizes)


def parse_record(data):
    """A Record from one message's bytes; BadReply says which check failed."""
    if len(data) < RECORD_HEADER_SIZE:
        raise BadReply("record shorter than a header (%d bytes)" % len(data))
    magic, version, kind, call_id, code, name_length, handle_count, flags = _HEADER.unpack_from(data)
    # Every check at once first, each one on its own (for its text) only when that fails.
    if (magic == RECORD_MAGIC and version == RECORD_VERSION and flags == 0 and kind in RECORD_KINDS
            and 1 <= name_length <= MAX_NAME_LENGTH and handle_count <= MAX_HANDLES
            and len(data) == RECORD_HEADER_SIZE + name_length + 4 * handle_count):
        end = RECORD_HEADER_SIZE + name_length
        return Record(kind, call_id, code, bytes(data[RECORD_HEADER_SIZE:end]),
                      SIZE_LISTS[handle_count].unpack_from(data, end))
    if magic != RECORD_MAGIC:
        raise BadReply("record: bad magic")
    if version != RECORD_VERSION:
        raise BadReply("record: bad version")
    if kind not in RECORD_KINDS:
        raise BadReply("record: bad kind")
    if flags != 0:
        raise BadReply("record: bad flags")
    if not 1 <= name_length <= MAX_NAME_LENGTH:
        raise BadReply("record: bad name length")
    if handle_count > MAX_HANDLES:
        raise BadReply("record: bad handle count")
    if len(data) != RECORD_HEADER_SIZE + name_length + 4 * handle_count:
        raise BadReply("record: length does not match the header")
    name = bytes(data[RECORD_HEADER_SIZE:RECORD_HEADER_SIZE + name_length])
    sizes = SIZE_LISTS[handle_count].unpack_from(data, RECORD_HEADER_SIZE + name_length)
    return Record(kind, call_id, code, name, sizes)


def peek_header(data):
    """(kind, call id) of a record that may not parse, when its header is
    there and carries the record magic and version; else None. Lets a
    malformed answer be matched to its call."""
    if len(data) < RECORD_HEADER_SIZE:
        return None
    magic, version, kind, call_id = _HEADER.unpack_from(data)[:4]
    if magic != RECORD_MAGIC or version != RECORD_VERSION:
        return None
    return kind, call_id


# Item buffers --------------------------------------------------------------

TAIL_MAGIC = 123456  # bytes 40 E2 01 00
TAIL = struct.pack("<I", TAIL_MAGIC)
_U32 = struct.Struct("<I")
_U64 = struct.Struct("<Q")


def _as_bytes(value):
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    return bytes(value)


def encode_items(items):
    """An item buffer: per item a uint32 length and its bytes, then the tail."""
    parts = []
    for item in items:
        item = _as_bytes(item)
        if len(item) > 0xFFFFFFFF:
            raise InvalidArgument("an item of %d bytes does not fit in 32 bits" % len(item))
        parts.append(_U32.pack(len(item)))
        parts.append(item)
    parts.append(TAIL)
    data = b"".join(parts)
    if len(data) > 0xFFFFFFFF:
        raise InvalidArgument("an item buffer of %d bytes does not fit in 32 bits" % len(data))
    return data


def decode_items(data, count, names=None, sizes=None, readers=None):
    """The `count` items of an item buffer, as bytes.

    `sizes` may give an exact length per item (None: any); `readers` a
    function per item (or None) that is given the item's bytes as it is read
    and raises BadReply when it cannot take them, which ends the read with
    "<name>:setDestFunc failed", as the server's reader does. Raises BadReply
    with the engine server reader's own text when the buffer does not hold
    such a list. Bytes after the tail are ignored.
    """
    data = memoryview(data).cast("B") if not isinstance(data, (bytes, bytearray)) else data
    names = names or ["item%d" % i for i in range(count)]
    if len(data) < 4:
        raise BadReply("invalid bufferSize, too small to hold overhead")
    out = []
    position = 0
    for i in range(count):
        name = names[i]
        if position + 4 > len(data):
            raise BadReply(name + ":sizeSum is larger than bufferSize line63")
        (length,) = _U32.unpack_from(data, position)
        position += 4
        if sizes is not None and sizes[i] is not None and sizes[i] != length:
            raise BadReply(name + ":item size not match")
        if position + length > len(data):
            raise BadReply(name + ":sizeSum is larger than bufferSize line72")
        item = bytes(data[position:position + length])
        if readers is not None and readers[i] is not None:
            try:
                readers[i](item)
            except BadReply:
                raise BadReply(name + ":setDestFunc failed") from None
        out.append(item)
        position += length
    if position + 4 > len(data):
        raise BadReply("tail check:sizeSum is larger than bufferSize line90")
    if _U32.unpack_from(data, position)[0] != TAIL_MAGIC:
        raise BadReply("tail magic number error")
    return out


# Context -------------------------------------------------------------------


_NO_PAIRS = b"\0\0\0\0"


def encode_context(context):
    """The Context encoding: count, then (length, key, length, value) pairs in
    ascending key order (unsigned bytes). Keys and values are str (UTF-8) or
    bytes; a key given twice (as str and as its bytes) is refused."""
    if not context:
        return _NO_PAIRS
    pairs = {}
    for key, value in dict(context).items():
        k = _as_bytes(key)
        if k in pairs:
            raise InvalidArgument("Context key %r given twice" % (k,))
        if not isinstance(value, (str, bytes, bytearray, memoryview)):
            value = str(value)
        pairs[k] = _as_bytes(value)
    parts = [_U32.pack(len(pairs))]
    for key in sorted(pairs):
        value = pairs[key]
        parts += [_U32.pack(len(key)), key, _U32.pack(len(value)), value]
    return b"".join(parts)


def decode_context(data, exact=False):
    """A dict of bytes to bytes from a Context encoding, as the engine server
    reads it: a repeated key takes the later value, bytes after the last pair
    are ignored (unless `exact`). BadReply when a length runs past the end."""
    data = bytes(data)
    if len(data) < 4:
        raise BadReply("Context shorter than its 4-byte count")
    (count,) = _U32.unpack_from(data, 0)
    position = 4
    out = {}
    for _ in range(count):
        fields = []
        for _ in range(2):
            if position + 4 > len(data):
                raise BadReply("Context: a length field runs past the end")
            (length,) = _U32.unpack_from(data, position)
            position += 4
            if position + length > len(data):
                raise BadReply("Context: a string runs past the end")
            fields.append(data[position:position + length])
            position += length
        out[fields[0]] = fields[1]
    if exact and position != len(data):
        raise BadReply("Context: %d bytes after the last pair" % (len(data) - position))
    return out


def context_size(context):
    return 4 + sum(8 + len(k) + len(v) for k, v in context.items())


def text_context(context):
    """bytes->bytes into str->str (UTF-8, undecodable bytes kept as surrogates,
    so `value.encode('utf-8', 'surrogateescape')` gives the bytes back)."""
    return {k.decode("utf-8", "surrogateescape"): v.decode("utf-8", "surrogateescape") for k, v in context.items()}


# The five commands ---------------------------------------------------------

ENGINE_HANDLER = "engine_rpc_handle"
# A failed command's one region, the failure reply: a Context holding only
# this key, the reason (at most FAILURE_REASON_MAX_BYTES; a longer one is cut
# and ends in "...").
ENGINE_ERROR_KEY = b"error"
FAILURE_REASON_MAX_BYTES = 1024
INIT = 1000
PROCESS = 1001
DEINIT = 1002
REGISTER_LISTENER = 1003
DESTROY = 1004

_FIXED = struct.Struct("<QII")


def init_request(service_id, service_type, dll_path, config):
    return encode_items([_U64.pack(service_id), _as_bytes(service_type), _as_bytes(dll_path),
                         encode_context(config)])


def register_listener_request(service_id, service_type, dll_path):
    return encode_items([_U64.pack(service_id), _as_bytes(service_type), _as_bytes(dll_path)])


# A process request's item buffer up to its Context: the fixed item's
# length and bytes, then the Context's length.
_PROCESS_HEAD = struct.Struct("<IQIII")


def process_request(service_id, input_count, output_count, in_para):
    context = encode_context(in_para)
    if len(context) > 0xFFFFFFFF - 32:
        return encode_items([_FIXED.pack(service_id, input_count, output_count), context])  # says why not
    return _PROCESS_HEAD.pack(_FIXED.size, service_id, input_count, output_count, len(context)) + context + TAIL


def service_id_request(service_id):
    return encode_items([_U64.pack(service_id)])


def read_service_id_reply(data):
    (item,) = decode_items(data, 1, ["serviceId"], [8])
    return _U64.unpack(item)[0]


def read_context_reply(data):
    """The outPara Context of a process reply (one item, then the tail), as
    decode_items and decode_context read it; BadReply with their text."""
    # The usual reply read in one pass; anything that does not fit goes the
    # long way, which says what is wrong.
    if isinstance(data, bytes) and len(data) >= 12:
        item_end = 4 + _U32.unpack_from(data, 0)[0]
        if item_end + 4 <= len(data) and _U32.unpack_from(data, item_end)[0] == TAIL_MAGIC:
            unpack = _U32.unpack_from
            (count,) = unpack(data, 4)
            position = 8
            out = {}
            for _ in range(count):
                if position + 4 > item_end:
                    break
                key_start = position + 4
                key_end = key_start + unpack(data, position)[0]
                if key_end + 4 > item_end:
                    break
                value_end = key_end + 4 + unpack(data, key_end)[0]
                if value_end > item_end:
                    break
                out[data[key_start:key_end]] = data[key_end + 4:value_end]
                position = value_end
            else:
                return out
    (item,) = decode_items(data, 1, ["outPara"])
    return decode_context(item)


def bound_failure_reason(reason):
    """`reason` (bytes) as a failure reply carries it: at most
    FAILURE_REASON_MAX_BYTES, a longer one cut (never inside a UTF-8
    character) to end in "..."."""
    if len(reason) <= FAILURE_REASON_MAX_BYTES:
        return reason
    kept = FAILURE_REASON_MAX_BYTES - 3
    start = kept
    while start > 0 and reason[start] & 0xC0 == 0x80:
        start -= 1
    return reason[:min(kept, start)] + b"..."


def read_failure_reply(data):
    """The reason (bytes, bounded) of a failure reply; BadReply when `data`
    holds none."""
    (item,) = decode_items(data, 1, ["failure"])
    reason = decode_context(item).get(ENGINE_ERROR_KEY)
    if not reason:
        raise BadReply("failure: no %s entry" % ENGINE_ERROR_KEY.decode())
    return bound_failure_reason(reason)


# Images and tensors --------------------------------------------------------

GRAY8, RGB888, BGR888, RGBA8888, NV12, NV21 = 1, 2, 3, 4, 5, 6
PIXEL_FORMATS = {"GRAY8": GRAY8, "RGB888": RGB888, "BGR888": BGR888, "RGBA8888": RGBA8888, "NV12": NV12,
                 "NV21": NV21}
PIXEL_FORMAT_NAMES = {v: k for k, v in PIXEL_FORMATS.items()}
_BYTES_PER_PIXEL = {GRAY8: 1, NV12: 1, NV21: 1, RGB888: 3, BGR888: 3, RGBA8888: 4}

FLOAT32, FLOAT16, INT8, UINT8, INT32 = 1, 2, 3, 4, 5
ELEMENT_TYPES = {"FLOAT32": FLOAT32, "FLOAT16": FLOAT16, "INT8": INT8, "UINT8": UINT8, "INT32": INT32}
ELEMENT_TYPE_NAMES = {v: k for k, v in ELEMENT_TYPES.items()}
_ELEMENT_SIZE = {FLOAT32: 4, INT32: 4, FLOAT16: 2, INT8: 1, UINT8: 1}
NUMPY_DTYPES = {FLOAT32: "float32", FLOAT16: "float16", INT8: "int8", UINT8: "uint8", INT32: "int32"}

IMAGE_RECORD = struct.Struct("<6i")  # width, height, stride, format, offset, reserved
TENSOR_RECORD = struct.Struct("<5i")  # elementType, shape[4]


def pixel_format(value):
    if isinstance(value, str):
        try:
            return PIXEL_FORMATS[value.upper()]
        except KeyError:
            raise InvalidArgument("unknown pixel format %r" % value) from None
    return int(value)


def element_type(value):
    if isinstance(value, str):
        try:
            return ELEMENT_TYPES[value.upper()]
        except KeyError:
            raise InvalidArgument("unknown element type %r" % value) from None
    return int(value)


def bytes_per_pixel(fmt):
    return _BYTES_PER_PIXEL.get(pixel_format(fmt), 0)


def element_size(etype):
    return _ELEMENT_SIZE.get(element_type(etype), 0)


def image_byte_size(width, height, fmt, stride=0, offset=0):
    """Bytes a region needs for the image: offset + stride * height (x 3/2 for NV12/NV21)."""
    fmt = pixel_format(fmt)
    if stride == 0:
        stride = width * bytes_per_pixel(fmt)
    rows = height * 3 // 2 if fmt in (NV12, NV21) else height
    return offset + stride * rows


def image_record(width, height, fmt, stride=0, offset=0):
    """The 24-byte record of an image; stride 0 means tightly packed rows."""
    fmt = pixel_format(fmt)
    if stride == 0:
        stride = width * bytes_per_pixel(fmt)
    return IMAGE_RECORD.pack(width, height, stride, fmt, offset, 0)


def tensor_record(etype, shape):
    """The 20-byte record of a neural-network tensor: type and exactly four dims."""
    shape = tuple(int(d) for d in shape)
    if len(shape) > 4:
        raise InvalidArgument("a tensor has at most four dimensions, got %d" % len(shape))
    shape = (1,) * (4 - len(shape)) + shape
    return TENSOR_RECORD.pack(element_type(etype), *shape)


def description(records):
    """A description string: the item buffer of tensorNum and the records."""
    records = [bytes(r) for r in records]
    sizes = {len(r) for r in records}
    if len(sizes) > 1:
        raise InvalidArgument("image and tensor records cannot share one description")
    return encode_items([_U32.pack(len(records)), b"".join(records)])


def parse_description(data):
    """('image'|'tensor'|None, [tuples]) from a description string."""
    count_item, records = decode_items(data, 2, ["tensorNum", "tensorInfo"], [4, None])
    (count,) = _U32.unpack(count_item)
    if count == 0 and not records:
        return None, []
    if len(records) == count * IMAGE_RECORD.size:
        return "image", [IMAGE_RECORD.unpack_from(records, i * IMAGE_RECORD.size) for i in range(count)]
    if len(records) == count * TENSOR_RECORD.size:
        return "tensor", [TENSOR_RECORD.unpack_from(records, i * TENSOR_RECORD.size) for i in range(count)]
    raise BadReply("tensorInfo holds %d bytes, not tensorNum (%d) x 24 (image) or x 20 (neural-network) records"
                   % (len(records), count))
