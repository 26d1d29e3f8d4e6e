"""python3 -m krel run|batch|inspect: the krel tool's commands, flags and
output, on the Python client. `batch --scheduler local:N|tcp://HOST:PORT`
spreads the images over a Dask cluster (krel.dask).

A user's mistake (a bad flag, a missing file, no host, no scheduler) is one
line on stderr, in the C++ tool's words, and its exit code: 0 success, 1
failure (host, engine, files), 2 usage error. batch --json writes typed
values (krel.batch.typed_output) and keeps its summary off stdout.
"""

import errno
import json
import os
import stat
import sys
import time

from . import wire
from .batch import Progress, library_problem, list_images, process_image_file, typed_output
from .errors import KrelError, describe

EXIT_SUCCESS, EXIT_FAILURE, EXIT_USAGE = 0, 1, 2

MAIN_HELP = """Usage: python3 -m krel COMMAND [OPTIONS]

Talks to a running krel-host over its socket.

Commands:
  run       init one service, process once (or --repeat N times), destroy;
            prints the output Context
  batch     one service over every image of a folder, with a summary; with
            --scheduler, over the workers of a Dask cluster
  inspect   decode a saved item buffer (no host needed)

Every command takes --socket PATH (default: $KREL_SOCKET, else the host's
default socket, $XDG_RUNTIME_DIR/krel/engine.sock or /tmp/krel-<uid>/engine.sock,
/run/krel/engine.sock for root, or the system one when only that exists)
and --help (or -h). python3 -m krel --version prints the version.
Exit codes: 0 success, 1 command failure, 2 usage error.
"""

SERVICE_HELP = """  --lib PATH        engine library the host loads (a relative path is made
                    absolute here, since the host resolves it itself)
  --type TYPE       service type (the engine's creator is Create_TYPE)
  --config K=V      an entry of the initialisation Context; repeatable
  --param K=V       an entry of the process Context; repeatable
  --socket PATH     the host's socket (default: $KREL_SOCKET, else
                    $XDG_RUNTIME_DIR/krel/engine.sock, or /tmp/krel-<uid>/engine.sock,
                    or /run/krel/engine.sock when only that exists)
"""

RUN_HELP = """Usage: python3 -m krel run --lib PATH --type TYPE [--config K=V]... [--param K=V]...
                [--input IMAGE]... [--output IMAGE] [--repeat N] [--json] [--socket PATH]

Creates one service in a running krel-host, processes once (or N times) and
destroys the service; prints the output Context of the last process as
"key: value" lines, or as one JSON object with --json.

Images are read as BGR888 (with Pillow; without it only .npy arrays) and
passed as input tensors, in order; their description goes in the parameter
"inputDescription". With --output, an output tensor of the first input's size
(BGR888) is passed too, its description in "outputDescription", and written
to IMAGE afterwards (the format follows the extension).

Options:
""" + SERVICE_HELP + """  --input IMAGE     an input image; repeatable
  --output IMAGE    where to write the output image
  --repeat N        process N times (1 to 1000000, default 1); timing on stderr
  --json            print the output Context as JSON
  --help            this text

Exit codes: 0 success, 1 failure (host, engine, files), 2 usage error.
"""

BATCH_HELP = """Usage: python3 -m krel batch --lib PATH --type TYPE --input-dir DIR [--output-dir DIR]
                  [--config K=V]... [--param K=V]... [--json] [--socket PATH]
                  [--scheduler local:N|tcp://HOST:PORT]

Creates one service and processes every image in DIR (by name order; .png,
.jpg, .jpeg, .bmp, .tif, .tiff, .webp, .npy), each as one input tensor with its
description in "inputDescription". With --output-dir, each image also gets
an output tensor ("outputDescription"), written under the same file name.

Prints one line per image on stdout ("NAME: key=value; ...") and a summary
line at the end:
  summary: N images, F failures, per image p50 X ms, p95 Y ms
(time per image: read, process and write). With --json, stdout holds one
JSON object per image and nothing else, {"image": NAME, "ok": true,
"output": {...}, "ms": X} or {"image": NAME, "ok": false, "error": TEXT,
"ms": X}, the output's values typed (numbers; lists such as boxes
[[x, y, w, h], ...]); the summary line goes to stderr. Progress goes to
stderr, with the rate and the time left: a bar on a terminal, otherwise a
line at the start, at most one every 5 s and one at the end.

With --scheduler, the images are processed on the workers of a Dask cluster,
each against the krel-host of its own machine (--socket there, else
$KREL_SOCKET, else the default; a worker where none answers starts one, with
krel-host from $KREL_HOST_BINARY or PATH). local:N starts a local cluster of
N worker processes. Every worker creates its service first: an init refused
anywhere ends the batch with its reason before any image. Lines still come
in input order; a call whose worker was lost is run again elsewhere.

Options:
""" + SERVICE_HELP + """  --input-dir DIR   folder of images
  --output-dir DIR  folder for output images (created if missing)
  --json            JSON lines instead of text
  --scheduler S     local:N or a scheduler address tcp://HOST:PORT
  --scheduler-timeout SECONDS
                    how long to wait for the scheduler to answer (0.1 to
                    3600, default 10)
  --help            this text

Exit codes: 0 every image processed, 1 a failure (host, engine, any image),
2 usage error.
"""

INSPECT_HELP = """Usage: python3 -m krel inspect FILE [--as LAYOUT] [--socket PATH]

Decodes an item buffer (the bytes of a request or reply region, or a
tensor description string) saved in FILE, with every Context inside an
item decoded. When the bytes do not decode, prints the reader's error
text and exits with 1. The layouts are those of docs/protocol.md.

Options:
  --as LAYOUT   read with a known item list instead of guessing, so an
                error reads as the engine server would log it:
                  auto (default)     walk the length fields
                  init-request       serviceId, serviceType, dllPath, cfgPara
                  listener-request   serviceId, serviceType, dllPath
                  process-request    fixedSizeInfo, inPara
                  id-request         serviceId (de-init, destroy)
                  id-reply           serviceId
                  context-reply      outPara
                  failure-reply      failure (a failed command's reason)
                  description        tensorNum, tensorInfo
                  context            a bare Context encoding
  --socket PATH accepted like every krel command; inspect needs no host
  --help        this text

Exit codes: 0 decoded, 1 not decodable or unreadable, 2 usage error.
"""


class UsageError(Exception):
    pass


def parse_args(args, specs):
    """specs: name -> (takes_value, repeatable). Returns (values, positionals)."""
    values, positionals = {}, []
    ended = False
    i = 0
    while i < len(args):
        word = args[i]
        i += 1
        if ended or len(word) < 2 or not word.startswith("--"):
            if not ended and len(word) > 1 and word[0] == "-" and word != "-":
                raise UsageError("unknown option '%s'" % word)
            positionals.append(word)
            continue
        if word == "--":
            ended = True
            continue
        name, has_inline, inline = word[2:].partition("=")
        if name not in specs:
            raise UsageError("unknown option '--%s'" % name)
        takes_value, repeatable = specs[name]
        if not repeatable and name in values:
            raise UsageError("option '--%s' given twice" % name)
        slot = values.setdefault(name, [])
        if not takes_value:
            if has_inline:
                raise UsageError("option '--%s' takes no value" % name)
            continue
        if has_inline:
            slot.append(inline)
        elif i < len(args):
            slot.append(args[i])
            i += 1
        else:
            raise UsageError("option '--%s' needs a value" % name)
    return values, positionals


def _last(values, name, fallback=""):
    got = values.get(name)
    return got[-1] if got else fallback


def parse_key_values(words, option):
    context = {}
    for word in words:
        key, equals, value = word.partition("=")
        if not equals or not key:
            raise UsageError("--%s needs key=value, got '%s'" % (option, word))
        context[key] = value
    return context


SERVICE_SPECS = {"lib": (True, False), "type": (True, False), "config": (True, True), "param": (True, True),
                 "socket": (True, False)}


def parse_service_args(args, flags, help_text):
    """parse_args with the table `flags` for a command that runs a service
    (run, batch): None once `help_text` is written for --help; otherwise
    (values, the service options). Positional arguments are refused
    (UsageError)."""
    values, positionals = parse_args(args, flags)
    if "help" in values:
        sys.stdout.write(help_text)
        return None
    if positionals:
        raise UsageError("unexpected argument '%s'" % positionals[0])
    return values, read_service_options(values)


def read_service_options(values):
    if "lib" not in values:
        raise UsageError("--lib PATH is required")
    if "type" not in values:
        raise UsageError("--type TYPE is required")
    lib = _last(values, "lib")
    if lib and not os.path.isabs(lib) and os.path.exists(lib):
        lib = os.path.realpath(lib)
    service_type = _last(values, "type")
    if not service_type:
        raise UsageError("--type needs a non-empty TYPE")
    return {"socket": _last(values, "socket") or None, "lib": lib, "type": service_type,
            "config": parse_key_values(values.get("config", []), "config"),
            "params": parse_key_values(values.get("param", []), "param")}


def check_engine_library(path):
    """None when `path` names a regular file this process can read, else the
    C++ tool's failure text ("not found: --lib PATH: ..." and the like)."""
    problem = library_problem(path)
    if problem is None:
        return None
    missing, reason = problem
    return "%s: --lib %s: %s" % ("not found" if missing else "invalid argument", path, reason)


def check_output_image_path(path):
    """None when an image can be written to `path`, else the C++ tool's
    text ("--output PATH: why"), checked before anything runs."""
    from .images import have_pillow, writable_extension
    name = path.rsplit("/", 1)[-1]
    dot = name.rfind(".")
    if dot <= 0 or dot + 1 == len(name):
        return "--output %s: no file extension to choose the image format by (.png, .jpg, ...)" % path
    if name[dot:].lower() != ".npy" and not have_pillow():
        return "--output %s: Pillow (python3-pil) is not installed; write .npy instead" % path
    if not writable_extension(name[dot:]):
        return "--output %s: no image format is known for the extension %s" % (path, name[dot:])
    try:
        info = os.stat(path)
    except OSError as e:
        if e.errno != errno.ENOENT:
            return "--output %s: %s" % (path, e.strerror)
    else:
        if not stat.S_ISREG(info.st_mode):
            return "--output %s: not a regular file" % path
        if not os.access(path, os.W_OK):
            return "--output %s: %s" % (path, os.strerror(errno.EACCES))
        return None
    slash = path.rfind("/")
    directory = "." if slash < 0 else (path[:slash] or "/")
    try:
        info = os.stat(directory)
    except OSError as e:
        return "--output %s: %s: %s" % (path, directory, e.strerror)
    if not stat.S_ISDIR(info.st_mode):
        return "--output %s: %s is not a directory" % (path, directory)
    if not os.access(directory, os.W_OK | os.X_OK):
        return "--output %s: %s: %s" % (path, directory, os.strerror(errno.EACCES))
    return None


def json_string(data):
    """A JSON string of bytes as the C++ tool writes it (bytes above 0x7E and
    controls as \\u00XX, each byte standing for itself)."""
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    out = ['"']
    for b in data:
        if b == 0x22:
            out.append('\\"')
        elif b == 0x5C:
            out.append("\\\\")
        elif b == 0x0A:
            out.append("\\n")
        elif b == 0x09:
            out.append("\\t")
        elif b < 0x20 or b > 0x7E:
            out.append("\\u00%02x" % b)
        else:
            out.append(chr(b))
    out.append('"')
    return "".join(out)


def json_value(value):
    """JSON of a typed result (dicts, lists, numbers, booleans, None, text).
    Text that came from bytes that are not UTF-8 (surrogate escapes) is
    written byte by byte as json_string does; dict keys keep their order."""
    if isinstance(value, str):
        if any("\udc80" <= c <= "\udcff" for c in value):
            return json_string(value)
        return json.dumps(value)
    if isinstance(value, dict):
        return "{" + ", ".join("%s: %s" % (json_value(k), json_value(v)) for k, v in value.items()) + "}"
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(json_value(v) for v in value) + "]"
    return json.dumps(value)


def context_json(context):
    """One JSON object of a bytes->bytes Context, keys in order."""
    return "{" + ", ".join("%s: %s" % (json_string(k), json_string(v)) for k, v in sorted(context.items())) + "}"


def readable(data):
    from .inspect import quote
    if all(0x20 <= b <= 0x7E for b in data):
        return data.decode("ascii")
    return quote(data)


def print_context(context, as_json, out):
    if as_json:
        out.write(context_json(context) + "\n")
        return
    for key in sorted(context):
        out.write("%s: %s\n" % (readable(key), readable(context[key])))


def percentile(sorted_values, q):
    import math
    if not sorted_values:
        return 0.0
    rank = math.ceil(q * len(sorted_values))
    index = 0 if rank < 1 else rank - 1
    return sorted_values[min(index, len(sorted_values) - 1)]


def _usage(command, problem):
    sys.stderr.write("krel %s: %s\nTry 'python3 -m krel %s --help'.\n" % (command, problem, command))
    return EXIT_USAGE


def _failed(command, problem):
    sys.stderr.write("krel %s: %s\n" % (command, problem))
    return EXIT_FAILURE


def _bytes_context(context):
    return {k.encode("utf-8", "surrogateescape") if isinstance(k, str) else k:
            v.encode("utf-8", "surrogateescape") if isinstance(v, str) else v for k, v in context.items()}


# run -------------------------------------------------------------------------


def run_command(args):
    from . import client as client_module
    from .images import load_image, output_like, save_image
    specs = dict(SERVICE_SPECS, input=(True, True), output=(True, False), repeat=(True, False), json=(False, False),
                 help=(False, False))
    try:
        parsed = parse_service_args(args, specs, RUN_HELP)
        if parsed is None:
            return EXIT_SUCCESS
        values, options = parsed
        repeat = 1
        if "repeat" in values:
            text = _last(values, "repeat")
            if not text.isdigit() or not 1 <= int(text) <= 1000000:
                raise UsageError("--repeat needs a whole number from 1 to 1000000")
            repeat = int(text)
        input_paths = values.get("input", [])
        output_path = _last(values, "output")
        if "output" in values and not input_paths:
            raise UsageError("--output needs an --input to take its size from")
        if "output" in values and not output_path:
            raise UsageError("--output needs a file name")
    except UsageError as e:
        return _usage("run", str(e))
    problem = (check_output_image_path(output_path) if output_path else None) or check_engine_library(options["lib"])
    if problem:
        return _failed("run", problem)

    try:
        inputs = [load_image(path) for path in input_paths]
        output = output_like(inputs[0]) if output_path else None
        params = dict(options["params"])
        if inputs:
            params[client_module.INPUT_DESCRIPTION] = wire.description([i.record for i in inputs])
        if output is not None:
            params[client_module.OUTPUT_DESCRIPTION] = output.description
        times = []
        with client_module.connect(options["socket"]) as client:
            service = client.init(options["type"], options["lib"], options["config"])
            try:
                for _ in range(repeat):
                    start = time.perf_counter()
                    result = service.process(params, inputs, [output] if output is not None else [], raw=True)
                    times.append((time.perf_counter() - start) * 1000)
            finally:
                service.destroy()
        if output is not None:
            save_image(output, output_path)
    except KrelError as e:
        return _failed("run", describe(e))
    print_context(result, "json" in values, sys.stdout)
    if repeat > 1:
        times.sort()
        sys.stderr.write("processed %d times: p50 %.2f ms, p95 %.2f ms, max %.2f ms\n"
                         % (len(times), percentile(times, 0.5), percentile(times, 0.95), times[-1]))
    return EXIT_SUCCESS


# batch -----------------------------------------------------------------------


def _text_line(name, context):
    line = name + ":"
    first = True
    for key in sorted(context):
        line += (" " if first else "; ") + readable(key) + "=" + readable(context[key])
        first = False
    return line


def batch_command(args):
    from . import client as client_module
    specs = dict(SERVICE_SPECS, **{"input-dir": (True, False), "output-dir": (True, False), "json": (False, False),
                                   "scheduler": (True, False), "scheduler-timeout": (True, False),
                                   "help": (False, False)})
    try:
        parsed = parse_service_args(args, specs, BATCH_HELP)
        if parsed is None:
            return EXIT_SUCCESS
        values, options = parsed
        input_dir = _last(values, "input-dir")
        if not input_dir:
            raise UsageError("--input-dir DIR is required")
        write_outputs = "output-dir" in values
        output_dir = _last(values, "output-dir")
        if write_outputs and not output_dir:
            raise UsageError("--output-dir needs a folder")
        scheduler = _last(values, "scheduler") if "scheduler" in values else None
        if scheduler is not None:
            if scheduler.startswith("local:"):
                count = scheduler[len("local:"):]
                if not count.isdigit() or not 1 <= int(count) <= 1024:
                    raise UsageError("--scheduler local:N needs N from 1 to 1024")
            elif not scheduler.startswith(("tcp://", "tls://", "inproc://", "ws://", "wss://")):
                raise UsageError("--scheduler needs local:N or a scheduler address like tcp://HOST:PORT")
        scheduler_timeout = None
        if "scheduler-timeout" in values:
            if scheduler is None:
                raise UsageError("--scheduler-timeout goes with --scheduler")
            try:
                scheduler_timeout = float(_last(values, "scheduler-timeout"))
            except ValueError:
                scheduler_timeout = -1.0
            if not 0.1 <= scheduler_timeout <= 3600:
                raise UsageError("--scheduler-timeout needs a number of seconds from 0.1 to 3600")
    except UsageError as e:
        return _usage("batch", str(e))
    as_json = "json" in values

    try:
        images = list_images(input_dir)
    except OSError as e:
        sys.stderr.write("krel batch: %s: %s\n" % (input_dir, e.strerror))
        return EXIT_FAILURE
    if not images:
        sys.stderr.write("krel batch: no images in %s\n" % input_dir)
        return EXIT_FAILURE
    if write_outputs:
        try:
            os.makedirs(output_dir, exist_ok=True)
        except OSError as e:
            sys.stderr.write("krel batch: %s: %s\n" % (output_dir, e.strerror))
            return EXIT_FAILURE

    # The library is checked here as the C++ tool checks it, unless the
    # workers are on other machines: they check it there.
    remote = scheduler is not None and not scheduler.startswith("local:")
    problem = None if remote else check_engine_library(options["lib"])
    if problem:
        return _failed("batch", problem)

    def output_for(path):
        return os.path.join(output_dir, os.path.basename(path)) if write_outputs else None

    cleanup = []
    try:
        if scheduler is None:
            client = client_module.connect(options["socket"])
            cleanup.append(client.close)
            service = client.init(options["type"], options["lib"], options["config"])
            cleanup.insert(0, service.destroy)
            results = (process_image_file(service, path, options["params"], output_for(path)) for path in images)
        else:
            try:
                from . import dask as krel_dask
            except ImportError as e:
                return _failed("batch", "--scheduler needs Dask (Debian: python3-distributed): %s" % e)
            if scheduler_timeout is None:
                scheduler_timeout = krel_dask.SCHEDULER_TIMEOUT
            dask_client = krel_dask.client_for(scheduler, timeout=scheduler_timeout)
            cleanup.append(dask_client.close)
            results = krel_dask.map_images(dask_client, images, lib=options["lib"], type=options["type"],
                                           config=options["config"], params=options["params"],
                                           socket=options["socket"],
                                           output_dir=output_dir if write_outputs else None, typed=False)
        progress = Progress(len(images))
        times = []
        failures = 0
        for done, result in enumerate(results, 1):
            times.append(result["ms"])
            failures += 0 if result["ok"] else 1
            progress.clear()
            name = result["image"]
            if as_json:
                line = {"image": name, "ok": result["ok"]}
                if result["ok"]:
                    line["output"] = typed_output(result["output"])
                else:
                    line["error"] = result["error"]
                line["ms"] = round(result["ms"], 3)
                sys.stdout.write(json_value(line) + "\n")
            else:
                sys.stdout.write((_text_line(name, _bytes_context(result["output"])) if result["ok"]
                                  else "%s: FAILED %s" % (name, result["error"])) + "\n")
            sys.stdout.flush()
            progress.step(done, name, "ok" if result["ok"] else "failed", result["ms"], failures)
        progress.finish()
        times.sort()
        p50, p95 = percentile(times, 0.5), percentile(times, 0.95)
        # With --json, stdout holds the images' objects only.
        summary = sys.stderr if as_json else sys.stdout
        summary.write("summary: %d %s, %d %s, per image p50 %.2f ms, p95 %.2f ms\n" % (
            len(images), "image" if len(images) == 1 else "images", failures,
            "failure" if failures == 1 else "failures", p50, p95))
        summary.flush()
        for step in cleanup:
            step()
        cleanup = []
    except KrelError as e:
        return _failed("batch", describe(e))
    finally:
        for step in cleanup:
            try:
                step()
            except Exception:
                pass
    return EXIT_SUCCESS if failures == 0 else EXIT_FAILURE


# inspect ---------------------------------------------------------------------

MAX_INSPECT_BYTES = 256 << 20


def inspect_command(args):
    from .inspect import LAYOUTS, inspect
    try:
        values, positionals = parse_args(args, {"as": (True, False), "socket": (True, False),
                                                "help": (False, False)})
        if "help" in values:
            sys.stdout.write(INSPECT_HELP)
            return EXIT_SUCCESS
        if len(positionals) != 1:
            raise UsageError("needs exactly one FILE")
        layout = _last(values, "as", "auto")
        if layout not in LAYOUTS:
            raise UsageError("unknown layout '%s'" % layout)
    except UsageError as e:
        return _usage("inspect", str(e))
    path = positionals[0]
    try:
        info = os.stat(path)
    except OSError as e:
        sys.stderr.write("krel inspect: %s: %s\n" % (path, e.strerror))
        return EXIT_FAILURE
    import stat
    if not stat.S_ISREG(info.st_mode) or info.st_size > MAX_INSPECT_BYTES:
        sys.stderr.write("krel inspect: %s: not a regular file of at most %d bytes\n" % (path, MAX_INSPECT_BYTES))
        return EXIT_FAILURE
    with open(path, "rb") as f:
        data = f.read()
    lines, error = inspect(data, layout)
    out = "".join(line + "\n" for line in lines)
    if error:
        out += "error: %s\n" % error
    sys.stdout.write(out)
    return EXIT_FAILURE if error else EXIT_SUCCESS


def _main(words):
    if not words:
        sys.stderr.write(MAIN_HELP)
        return EXIT_USAGE
    command = words.pop(0)
    if command in ("--help", "-h", "help"):
        sys.stdout.write(MAIN_HELP)
        return EXIT_SUCCESS
    if command == "--version":
        from . import __version__
        sys.stdout.write("krel %s\n" % __version__)
        return EXIT_SUCCESS
    commands = {"run": run_command, "batch": batch_command, "inspect": inspect_command}
    if command not in commands:
        sys.stderr.write("krel: unknown command '%s'\n\n%s" % (command, MAIN_HELP))
        return EXIT_USAGE
    return commands[command](words)


def main(argv=None):
    """The tool; returns its exit code. What the commands do not report
    themselves ends as one line too: an interrupt (130), a closed stdout, a
    file system failure. A traceback means a fault of this package."""
    words = list(sys.argv[1:] if argv is None else argv)
    command = "krel %s" % words[0] if words and not words[0].startswith("-") else "krel"
    try:
        return _main(words)
    except KeyboardInterrupt:
        sys.stderr.write("%s: interrupted\n" % command)
        return 130
    except BrokenPipeError:
        # Whoever read stdout has gone (a pipe into head): nothing to say,
        # and nothing left to flush at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return EXIT_FAILURE
    except KrelError as e:
        sys.stderr.write("%s: %s\n" % (command, describe(e)))
        return EXIT_FAILURE
    except OSError as e:
        where = " %s:" % e.filename if e.filename else ""
        sys.stderr.write("%s:%s %s\n" % (command, where, e.strerror or e))
        return EXIT_FAILURE
