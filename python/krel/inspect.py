"""A reading of an item buffer for people: the same text as `krel inspect`
prints for the same bytes (request and reply regions, description strings,
bare Context encodings), and the engine server reader's own error text when
the bytes do not decode.
"""

import struct

from . import wire
from .errors import BadReply

LAYOUTS = ("auto", "init-request", "listener-request", "process-request", "id-request", "id-reply",
           "context-reply", "failure-reply", "description", "context")

# (name, kind, exact size or None)
_SERVICE_ID = ("serviceId", "id", 8)
_FIXED = ("fixedSizeInfo", "fixed", 16)
_TYPE = ("serviceType", "bytes", None)
_DLL = ("dllPath", "bytes", None)
_CFG = ("cfgPara", "context", None)
_IN = ("inPara", "context", None)
_OUT = ("outPara", "context", None)
_FAILURE = ("failure", "context", None)
_NUM = ("tensorNum", "count", 4)
_INFO = ("tensorInfo", "records", None)
_LISTS = {
    "init-request": [_SERVICE_ID, _TYPE, _DLL, _CFG],
    "listener-request": [_SERVICE_ID, _TYPE, _DLL],
    "process-request": [_FIXED, _IN],
    "id-request": [_SERVICE_ID],
    "id-reply": [_SERVICE_ID],
    "context-reply": [_OUT],
    "failure-reply": [_FAILURE],
    "description": [_NUM, _INFO],
}
_MAX_NESTING = 2


def quote(data):
    out = ['"']
    for b in data:
        c = chr(b)
        if c in '"\\':
            out.append("\\" + c)
        elif 0x20 <= b <= 0x7E:
            out.append(c)
        else:
            out.append("\\x%02X" % b)
    out.append('"')
    return "".join(out)


def _hex(data, limit):
    shown = data[:limit]
    text = " ".join("%02X" % b for b in shown)
    if len(data) > limit:
        text += " ... (%d more)" % (len(data) - limit)
    return text


def _plural(count, one, many):
    return "%d %s" % (count, one if count == 1 else many)


def _printable(data):
    return all(0x20 <= b <= 0x7E for b in data)


def _exact_context(data):
    if len(data) < 4:
        return None
    try:
        context = wire.decode_context(data)
    except BadReply:
        return None
    if wire.context_size(context) != len(data):
        return None
    return context


def _looks_like_description(data):
    if len(data) < 16 or struct.unpack_from("<I", data)[0] != 4:
        return None
    try:
        count_item, records = wire.decode_items(data, 2, ["tensorNum", "tensorInfo"], [4, None])
    except BadReply:
        return None
    count = struct.unpack("<I", count_item)[0]
    if len(records) in (count * 24, count * 20):
        return count, records
    return None


def _print_description(count, records, indent, out):
    if count == 0 and not records:
        out.append(indent + "tensor description, no records")
        return True
    if len(records) == count * 24:
        out.append(indent + "image tensor description, " + _plural(count, "record", "records"))
        for i in range(count):
            w, h, stride, fmt, offset, reserved = wire.IMAGE_RECORD.unpack_from(records, i * 24)
            out.append("%s  [%d] %dx%d %s (%d), stride %d, offset %d, reserved %d" % (
                indent, i, w, h, wire.PIXEL_FORMAT_NAMES.get(fmt, "unknown"), fmt, stride, offset, reserved))
        return True
    if len(records) == count * 20:
        out.append(indent + "neural-network tensor description, " + _plural(count, "record", "records"))
        for i in range(count):
            etype, a, b, c, d = wire.TENSOR_RECORD.unpack_from(records, i * 20)
            out.append("%s  [%d] %s (%d) shape [%d,%d,%d,%d]" % (
                indent, i, wire.ELEMENT_TYPE_NAMES.get(etype, "unknown"), etype, a, b, c, d))
        return True
    return False


def _print_context(context, indent, depth, out):
    out.append(indent + "Context, " + _plural(len(context), "entry", "entries"))
    for key in sorted(context):
        value = context[key]
        found = _looks_like_description(value) if depth < _MAX_NESTING else None
        if found is not None:
            out.append("%s  %s = (%d bytes)" % (indent, quote(key), len(value)))
            _print_description(found[0], found[1], indent + "      ", out)
        else:
            out.append("%s  %s = %s" % (indent, quote(key), quote(value)))


def _print_fixed(data):
    service_id, inputs, outputs = struct.unpack("<QII", data)
    return "serviceId %d, inputCount %d, outputCount %d" % (service_id, inputs, outputs)


def _print_value(data, indent, depth, out):
    if len(data) == 8:
        out.append("%suint64 %d (%s)" % (indent, struct.unpack("<Q", data)[0], _hex(data, 8)))
        return
    if len(data) == 16:
        out.append("%s16 bytes: %s" % (indent, _hex(data, 16)))
        out.append("%sas fixedSizeInfo: %s" % (indent, _print_fixed(data)))
        return
    if len(data) == 4:
        value = struct.unpack("<I", data)[0]
        out.append("%suint32 %d%s" % (indent, value, " (also the encoding of an empty Context)" if value == 0 else ""))
        return
    context = _exact_context(data)
    if context is not None:
        _print_context(context, indent, depth, out)
        return
    found = _looks_like_description(data) if depth < _MAX_NESTING else None
    if found is not None:
        _print_description(found[0], found[1], indent, out)
        return
    if _printable(data):
        out.append("%stext %s" % (indent, quote(data)))
        return
    out.append("%sbytes %s" % (indent, _hex(data, 64)))


def _reader_error(data, count):
    try:
        wire.decode_items(data, count)
    except BadReply as e:
        return str(e)
    return ""


def _inspect_auto(data, out):
    items = []
    position = 0
    tail_offset = 0
    error = ""
    while True:
        remaining = len(data) - position
        if remaining < 4:
            error = _reader_error(data, len(items))
            break
        field = struct.unpack_from("<I", data, position)[0]
        end = position + 4 + field
        if field == wire.TAIL_MAGIC and (remaining == 4 or end + 4 > len(data)):
            tail_offset = position
            break
        if remaining == 4:
            error = _reader_error(data, len(items))
            break
        if end > len(data):
            error = _reader_error(data, len(items) + 1)
            break
        items.append((position + 4, data[position + 4:end]))
        position = end
    if not error:
        error = _reader_error(data, len(items))
    out.append("item buffer, %s, %s%s" % (_plural(len(data), "byte", "bytes"), _plural(len(items), "item", "items"),
                                          " before the error" if error else ""))
    for i, (offset, item) in enumerate(items):
        out.append("item %d (offset %d, %s)" % (i, offset, _plural(len(item), "byte", "bytes")))
        _print_value(item, "    ", 0, out)
    if error:
        if _exact_context(data) is not None:
            out.append("note: the bytes are a bare Context encoding (try --as context)")
        return error
    out.append("tail 40 E2 01 00 at offset %d" % tail_offset)
    after = len(data) - tail_offset - 4
    if after:
        out.append(_plural(after, "byte", "bytes") + " after the tail (readers ignore them)")
    return ""


def _inspect_layout(data, layout, out):
    items = _LISTS[layout]
    out.append("%s, %s" % (layout, _plural(len(data), "byte", "bytes")))
    contexts = {}

    def context_reader(index):
        def read(item):
            contexts[index] = wire.decode_context(item)
        return read

    readers = [context_reader(i) if kind == "context" else None for i, (_, kind, _) in enumerate(items)]
    try:
        values = wire.decode_items(data, len(items), [i[0] for i in items], [i[2] for i in items], readers)
    except BadReply as e:
        return str(e)
    for index, (name, kind, _) in enumerate(items):
        value = values[index]
        if kind == "id":
            out.append("%s: %d" % (name, struct.unpack("<Q", value)[0]))
        elif kind == "count":
            out.append("%s: %d" % (name, struct.unpack("<I", value)[0]))
        elif kind == "fixed":
            out.append("%s: %s" % (name, _print_fixed(value)))
        elif kind == "bytes":
            out.append("%s: %s" % (name, quote(value)))
        elif kind == "context":
            out.append(name + ": ")
            _print_context(contexts[index], "    ", 0, out)
            if wire.context_size(contexts[index]) != len(value):
                out.append("    note: the item holds %d bytes; its pairs encode in fewer (repeated keys or trailing "
                           "bytes)" % len(value))
        elif kind == "records":
            out.append("%s: %s" % (name, _plural(len(value), "byte", "bytes")))
            count = struct.unpack("<I", values[index - 1])[0]
            if not _print_description(count, value, "    ", out):
                return ("tensorInfo holds %d bytes, not tensorNum (%d) x 24 (image) or x 20 (neural-network) records"
                        % (len(value), count))
    return ""


def _inspect_context(data, out):
    out.append("Context encoding, " + _plural(len(data), "byte", "bytes"))
    # Read pair by pair, as the server does, to say how far it got.
    context = {}
    if len(data) >= 4:
        count = struct.unpack_from("<I", data)[0]
        position = 4
        broken = False
        for _ in range(count):
            fields = []
            for _ in range(2):
                if position + 4 > len(data):
                    broken = True
                    break
                length = struct.unpack_from("<I", data, position)[0]
                position += 4
                if position + length > len(data):
                    broken = True
                    break
                fields.append(data[position:position + length])
                position += length
            if broken:
                break
            context[fields[0]] = fields[1]
        if not broken:
            _print_context(context, "    ", 0, out)
            if wire.context_size(context) != len(data):
                out.append("note: the pairs encode in %d bytes (repeated keys or trailing bytes)"
                           % wire.context_size(context))
            return ""
    if context:
        _print_context(context, "    ", 0, out)
    if len(data) < 4:
        return "shorter than the 4-byte count"
    return "a length field or string runs past the end (after %s)" % _plural(
        len(context), "complete entry", "complete entries")


def inspect(data, layout="auto"):
    """(lines, error): the reading of `data`, and "" or the reader's error text."""
    data = bytes(data)
    if layout not in LAYOUTS:
        raise ValueError("unknown layout %r" % layout)
    out = []
    if layout == "auto":
        error = _inspect_auto(data, out)
    elif layout == "context":
        error = _inspect_context(data, out)
    else:
        error = _inspect_layout(data, layout, out)
    return out, error
