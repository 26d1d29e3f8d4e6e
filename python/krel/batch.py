"""One batch's work per image, shared by `krel batch` (krel.cli) and the
Dask tasks (krel.dask): listing a folder's images, reading, processing and
writing one image, and the progress line on stderr.

process_image_file runs on the caller's thread with the caller's Service; a
Progress belongs to one thread. Regions are opened and closed inside each
call; nothing here outlives it.
"""

import os
import sys
import time

from .client import INPUT_DESCRIPTION, OUTPUT_DESCRIPTION
from .errors import KrelError
from .images import IMAGE_EXTENSIONS, load_image, output_like, save_image


class Progress:
    """Progress on stderr: a bar redrawn in place on a terminal, a plain line
    per image otherwise."""

    def __init__(self, total, stream=None):
        self.total = total
        self.stream = stream or sys.stderr
        self.terminal = self.stream.isatty()
        self.drawn = False

    def clear(self):
        if self.terminal and self.drawn:
            self.stream.write("\r\033[K")
            self.stream.flush()
        self.drawn = False

    def step(self, done, name, outcome, milliseconds):
        if self.terminal:
            width = 30
            filled = width if self.total == 0 else done * width // self.total
            self.stream.write("\r\033[K[%s%s] %d/%d %s" % ("#" * filled, "." * (width - filled), done, self.total,
                                                           name))
            self.stream.flush()
            self.drawn = True
        else:
            self.stream.write("[%d/%d] %s: %s (%.1f ms)\n" % (done, self.total, name, outcome, milliseconds))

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
    """One image of a batch: read, process, write. A result dict as the JSON
    lines carry it: image, ok, and output (bytes->bytes) or error."""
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
