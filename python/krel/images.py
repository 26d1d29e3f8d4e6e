"""Image files to and from image regions, for the command-line tool and Dask.

Images are read as BGR888, as the C++ tool reads them: with Pillow
(python3-pil) when it is installed, else only NumPy `.npy` files (H x W x 3
uint8 BGR, H x W GRAY8 or H x W x 4 RGBA). Outputs are written the same way.
"""

import os

from .errors import InvalidArgument
from .regions import ImageRegion, image_from_array

IMAGE_EXTENSIONS = (".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp", ".npy")


def have_pillow():
    try:
        import PIL.Image  # noqa: F401
    except ImportError:
        return False
    return True


def writable_extension(extension):
    """Whether an image can be written under a name ending in `extension`
    (".png"): .npy always, the others when Pillow has a writer for them."""
    extension = extension.lower()
    if extension == ".npy":
        return True
    if not have_pillow():
        return False
    from PIL import Image
    Image.init()
    return Image.registered_extensions().get(extension) in Image.SAVE


def read_image_array(path):
    """A NumPy BGR888 (or GRAY8/RGBA for .npy) array of the image at `path`."""
    import numpy as np
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise InvalidArgument("%s: %s" % (path, "not a regular file" if os.path.exists(path) else
                                          "No such file or directory"))
    if path.lower().endswith(".npy"):
        try:
            array = np.load(path, allow_pickle=False)
        except Exception as e:
            raise InvalidArgument("%s: cannot read the array: %s" % (path, e)) from None
        return array
    if not have_pillow():
        raise InvalidArgument("%s: Pillow (python3-pil) is not installed; only .npy images can be read" % path)
    from PIL import Image
    try:
        with Image.open(path) as image:
            rgb = np.asarray(image.convert("RGB"))
    except Exception as e:
        raise InvalidArgument("%s: cannot read or decode the image: %s" % (path, e)) from None
    return np.ascontiguousarray(rgb[:, :, ::-1])


def load_image(path):
    """An ImageRegion holding the image at `path` (BGR888 for picture files)."""
    return image_from_array(read_image_array(path))


def save_image(image, path):
    """Writes an ImageRegion (GRAY8, RGB888, BGR888, RGBA8888) to `path`."""
    import numpy as np
    from . import wire
    path = os.fspath(path)
    pixels = np.array(image.pixels)
    if path.lower().endswith(".npy"):
        np.save(path, pixels)
        return
    if not have_pillow():
        raise InvalidArgument("%s: Pillow (python3-pil) is not installed; write .npy instead" % path)
    from PIL import Image
    if image.format == wire.BGR888:
        picture = Image.fromarray(np.ascontiguousarray(pixels[:, :, ::-1]), "RGB")
    elif image.format == wire.RGB888:
        picture = Image.fromarray(pixels, "RGB")
    elif image.format == wire.RGBA8888:
        picture = Image.fromarray(pixels, "RGBA")
    elif image.format == wire.GRAY8:
        picture = Image.fromarray(pixels, "L")
    else:
        raise InvalidArgument("%s: cannot write pixel format %d" % (path, image.format))
    try:
        picture.save(path)
    except Exception as e:
        raise InvalidArgument("%s: cannot write the image: %s" % (path, e)) from None


def output_like(image):
    """An output image of the input's size, BGR888, as the C++ tool passes."""
    return ImageRegion(image.width, image.height, "BGR888")
