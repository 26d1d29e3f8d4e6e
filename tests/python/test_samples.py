"""The sample images as every reader sees them: PNG chunks libpng accepts
without a warning, and the portrait's pixels those of the published image
(its iCCP chunk, a profile libpng warns about, was taken out alone)."""

import hashlib
import os
import struct

from PIL import Image

from conftest import SAMPLES

# SHA-256 of the portrait's decoded RGB pixels, as the image was published
# (skimage's astronaut.png, iCCP chunk included).
ASTRONAUT_PIXELS = "a8c429c18afa7b0fd5673e598d73a21225d94c864a71bbb3885126fdecb41071"


def chunk_types(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    types, position = [], 8
    while position < len(data):
        (length,) = struct.unpack(">I", data[position:position + 4])
        types.append(data[position + 4:position + 8])
        position += 12 + length
    return types


def test_no_sample_carries_a_colour_profile():
    for name in sorted(os.listdir(SAMPLES)):
        if name.endswith(".png"):
            types = chunk_types(os.path.join(SAMPLES, name))
            assert b"iCCP" not in types, name
            assert types[0] == b"IHDR" and types[-1] == b"IEND", name


def test_the_portraits_pixels_are_the_published_ones():
    image = Image.open(os.path.join(SAMPLES, "astronaut.png"))
    assert (image.mode, image.size) == ("RGB", (512, 512))
    assert hashlib.sha256(image.tobytes()).hexdigest() == ASTRONAUT_PIXELS
