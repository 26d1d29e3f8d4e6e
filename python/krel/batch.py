"""One batch's work per image, shared by `krel batch` (krel.cli) and the
Dask tasks (krel.dask): listing a folder's images, reading, processing and
writing one image, the typed form of a result's output, and the progress
on stderr.

process_image_file runs on the caller's thread with the caller's Service; a
Progress belongs to one thread. Regions are opened and closed inside each
call; nothing here outlives it.
"""

import errno
import os
import re
import stat
import sys
import time

from .client import INPUT_DESCRIPTION, OUTPUT_DESCRIPTION
from .errors import KrelError
from .images import IMAGE_EXTENSIONS, load_image, output_like, save_image


def _duration(seconds):
    seconds = int(round(seconds))
    if seconds < 60:
        return "%d s" % seconds
    if seconds < 3600:
        return "%d min %02d s" % (seconds // 60, seconds % 60)
    return "%d h %02d min" % (seconds // 3600, seconds % 3600 // 60)


class Progress:
    """Progress on stderr, with the rate and the time left: a bar redrawn in
    place on a terminal (at most 10 times a second), else one line at the
    first step, then at most one every `interval` seconds, and one when the
    last image is done, so that a log file grows by a bounded number of lines
    whatever the number of images. `clock` gives seconds (time.monotonic)."""

    TERMINAL_INTERVAL = 0.1
    LINE_INTERVAL = 5.0

    def __init__(self, total, stream=None, interval=None, clock=time.monotonic):
        self.total = total
        self.stream = stream or sys.stderr
        self.terminal = self.stream.isatty()
        self.interval = interval if interval is not None else (
            self.TERMINAL_INTERVAL if self.terminal else self.LINE_INTERVAL)
        self.clock = clock
        self.start = clock()
        self.last = None  # when the last line or bar was written
        self.drawn = False

    def clear(self):
        if self.terminal and self.drawn:
            self.stream.write("\r\033[K")
            self.stream.flush()
        self.drawn = False

    def _pace(self, done, now):
        elapsed = now - self.start
        if done <= 0 or elapsed <= 0:
            return "", ""
        rate = done / elapsed
        if done >= self.total:
            return "%.1f images/s" % rate, "took %s" % _duration(elapsed)
        return "%.1f images/s" % rate, "ETA %s" % _duration((self.total - done) / rate)

    def step(self, done, name=None, outcome=None, milliseconds=None, failures=0):
        """`done` images of `total` are done; `name`, `outcome` and
        `milliseconds` describe the last one when known."""
        now = self.clock()
        final = done >= self.total
        # A bar that was cleared (for a result line) is drawn again at once.
        shown = self.drawn if self.terminal else self.last is not None
        if not final and shown and now - self.last < self.interval:
            return
        self.last = now
        rate, remaining = self._pace(done, now)
        pace = ", ".join(part for part in (rate, remaining) if part)
        if self.terminal:
            width = 30
            filled = width if self.total == 0 else done * width // self.total
            parts = ["[%s%s]" % ("#" * filled, "." * (width - filled)), "%d/%d" % (done, self.total), pace, name]
            self.stream.write("\r\033[K" + " ".join(part for part in parts if part))
            self.stream.flush()
            self.drawn = True
            return
        line = "[%d/%d]" % (done, self.total)
        if pace:
            line += " " + pace
        if failures:
            line += ", %d %s" % (failures, "failure" if failures == 1 else "failures")
        if name:
            line += "; last %s" % name
            if outcome:
                line += ": " + outcome
            if milliseconds is not None:
                line += " (%.1f ms)" % milliseconds
        self.stream.write(line + "\n")
        self.stream.flush()

    def finish(self):
        self.clear()


def list_images(directory):
    names = []
    with os.scandir(directory) as entries:
        for entry in entries:
            if entry.is_file() and os.path.splitext(entry.name)[1].lower() in IMAGE_EXTENSIONS:
                names.append(entry.path)
    return sorted(names, key=os.fsencode)


def process_image_file(service, path, params, output_path=None):
    """One image of a batch: read, process, write. A result dict: image, path,
    ok, and output (bytes->bytes) or error, and ms."""
    start = time.perf_counter()
    result = {"image": os.path.basename(path), "path": path}
    image = output = None
    try:
        image = load_image(path)
        output = output_like(image) if output_path else None
        call = dict(params)
        call[INPUT_DESCRIPTION] = image.description
        if output is not None:
            call[OUTPUT_DESCRIPTION] = output.description
        out = service.process(call, [image], [output] if output is not None else [], raw=True)
        if output is not None:
            save_image(output, output_path)
        result.update(ok=True, output=out)
    except KrelError as e:
        result.update(ok=False, error=str(e))
    finally:
        for region in (image, output):
            if region is not None:
                region.close()
    result["ms"] = (time.perf_counter() - start) * 1000
    return result


# Typed outputs ---------------------------------------------------------------

# Keys whose value is a list in the engines of this tree (engines/README.md):
# items joined with ";", the numbers of an item with "," (a box x,y,w,h, a
# quad's corners, a face's landmarks), or a number an item (scores).
LIST_KEYS = frozenset(("boxes", "quads", "landmarks", "scores", "textScores"))
# Keys whose items are texts, one a line.
LINE_LIST_KEYS = frozenset(("texts",))

_INTEGER = re.compile(r"-?(0|[1-9][0-9]*)\Z")
_DECIMAL = re.compile(r"-?[0-9]+\.[0-9]+\Z")


def _number(text):
    if _INTEGER.match(text):
        return int(text)
    if _DECIMAL.match(text):
        return float(text)
    return None


def _text(value):
    if isinstance(value, bytes):
        return value.decode("utf-8", "surrogateescape")
    return value


def typed_value(key, value):
    """One output value (str or bytes) in its typed form: a list for the keys
    of LIST_KEYS ("" is [], "177,67,93,93" is [[177, 67, 93, 93]], "0.9;0.27"
    is [0.9, 0.27]) and LINE_LIST_KEYS (texts); otherwise an int for a whole
    number written as one ("007" stays text), a float for a decimal ("0.920"),
    else the text. A list value whose items are not all numbers stays text."""
    key, text = _text(key), _text(value)
    if key in LINE_LIST_KEYS:
        return text.split("\n") if text else []
    if key in LIST_KEYS:
        if not text:
            return []
        items = []
        for item in text.split(";"):
            if "," in item:
                numbers = [_number(part) for part in item.split(",")]
                if any(n is None for n in numbers):
                    return text
                items.append(numbers)
            else:
                number = _number(item)
                if number is None:
                    return text
                items.append(number)
        return items
    number = _number(text)
    return text if number is None else number


def typed_output(context):
    """An output Context (str or bytes keys and values) as a dict of str keys,
    in key order, and typed values (typed_value). Bytes that are not UTF-8
    stay in the text as surrogate escapes (os.fsdecode's way)."""
    return {_text(key): typed_value(key, context[key]) for key in sorted(context)}


def text_output(context):
    """An output Context as a dict of str (the engine's own strings)."""
    return {_text(key): _text(context[key]) for key in sorted(context)}


def library_problem(path):
    """Why this process cannot read the engine library `path`: None when it
    can, else (missing, reason): whether the path names nothing, and the
    system's words (or "not a regular file"). Opened, not only stat'ed, since
    what counts is whether it can be read; non-blocking, so a FIFO cannot
    hold the check up."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError as e:
        return e.errno == errno.ENOENT, e.strerror
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return False, "not a regular file"
    finally:
        os.close(fd)
    return None
