"""krel: a Python client of the krel engine host.

    import krel
    with krel.connect() as client:                  # $KREL_SOCKET, the default or the system socket
        with client.init("FaceDetect", "/usr/local/lib/krel/engines/libkrel_face_detect.so") as service:
            print(service.process(image=bgr_array))   # {'boxes': '177,67,93,93', 'faces': '1'}

The protocol it speaks is written down in docs/protocol.md. Standard library
only; NumPy (python3-numpy) for array views, Pillow (python3-pil) for image
files in the command-line tool, Dask (python3-distributed) for krel.dask.
"""

from .client import INPUT_DESCRIPTION, OUTPUT_DESCRIPTION, Client, Reply, Service, connect
from .errors import (BadReply, CommandFailed, HostRefused, HostUnreachable, InvalidArgument, KrelError,
                     SchedulerUnreachable, Timeout)
from .regions import ImageRegion, ReceivedRegion, Region, TensorRegion, image_from_array
from .transport import client_socket_path, default_socket_path, system_socket_path
from .wire import description, image_record, tensor_record


def _read_version():
    # The project's one version number is the file VERSION at the top of the
    # tree; krel/VERSION links to it and an installed package holds a copy.
    import os
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "VERSION"), encoding="ascii") as f:
        return f.read().strip()


__version__ = _read_version()

__all__ = [
    "BadReply", "Client", "CommandFailed", "HostRefused", "HostUnreachable", "INPUT_DESCRIPTION", "ImageRegion",
    "InvalidArgument", "KrelError", "OUTPUT_DESCRIPTION", "ReceivedRegion", "Region", "Reply", "SchedulerUnreachable",
    "Service", "TensorRegion", "Timeout", "client_socket_path", "connect", "default_socket_path", "description",
    "image_from_array", "image_record", "system_socket_path", "tensor_record",
]
