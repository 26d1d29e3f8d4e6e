"""The Python half of scripts/cluster-demo.sh, which runs it with Debian's
/usr/bin/python3 (python3-pil, python3-distributed) and the repository's
python/ on PYTHONPATH:

  images DIR COUNT SAMPLES_DIR
      writes COUNT distinct PNG images into DIR: crops and scalings of the
      sample images, so that every image has a result of its own
  batch --out FILE --scheduler ADDR --machines N [--label TEXT]
        [--kill NAME --kill-netns NS [--kill-after K]] -- COMMAND...
      waits for N Dask workers, runs COMMAND (a `python3 -m krel batch`),
      copies its stdout to FILE and prints its throughput and the tasks each
      worker ran (by worker name); with --kill, once K results (default 1)
      have arrived and worker NAME holds tasks, stops every process of
      network namespace NS (SIGSTOP, so the tasks it holds are surely lost with
      it), then SIGKILLs them, and the run must still complete
  compare REFERENCE RESULTS COUNT
      checks that RESULTS has exactly one record per image of REFERENCE (the
      local run), each equal to it

Records are the JSON lines of `krel batch --json` that carry an "image" key;
any other line (a summary, wherever it is printed) is left out, and so are
the fields that differ from run to run by nature (time, worker).

Each subcommand runs on the caller's thread; `batch` adds one thread that
reads the command's stdout. Nothing here outlives its process but the files
it writes.
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time

VOLATILE_FIELDS = ("ms", "worker")


def fail(text):
    sys.stderr.write("cluster-demo: %s\n" % text)
    sys.exit(1)


# images ----------------------------------------------------------------------

def make_images(directory, count, samples_dir):
    from PIL import Image
    names = sorted(n for n in os.listdir(samples_dir) if n.endswith(".png"))
    if not names:
        fail("no sample images in %s" % samples_dir)
    sources = [Image.open(os.path.join(samples_dir, n)).convert("RGB") for n in names]
    os.makedirs(directory, exist_ok=True)
    for i in range(count):
        source = sources[i % len(sources)]
        width, height = source.size
        # A window of 60 to 100 per cent of the picture, moved and scaled a
        # little differently for every image.
        share = 0.6 + 0.4 * ((i * 7) % 11) / 10
        w, h = max(32, int(width * share)), max(32, int(height * share))
        x = ((i * 37) % 17) * (width - w) // 16
        y = ((i * 53) % 13) * (height - h) // 12
        scale = 0.5 + ((i * 5) % 9) / 16
        image = source.crop((x, y, x + w, y + h)).resize((max(32, int(w * scale)), max(32, int(h * scale))))
        image.save(os.path.join(directory, "image-%04d.png" % i))


# batch -----------------------------------------------------------------------

def records_of(lines):
    """The per-image records of a batch's JSON lines, in order."""
    records = []
    for line in lines:
        line = line.strip()
        if not line.startswith("{"):
            continue
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if isinstance(record, dict) and "image" in record:
            records.append(record)
    return records


def ns_pids(netns):
    out = subprocess.run(["ip", "netns", "pids", netns], check=True, capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


def signal_all(pids, number):
    for pid in pids:
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            pass


def _executed(dask_worker):
    return dask_worker.state.executed_count


def tasks_by_machine(client, workers, before):
    """Tasks each worker of `workers` ran since `before` (its counts then),
    by worker name."""
    counts = client.run(_executed, workers=list(workers)) if workers else {}
    names = client.scheduler_info()["workers"]
    return {names[a]["name"] if a in names else a: n - before.get(a, 0) for a, n in counts.items()}


def run_batch(out_path, scheduler, machines, command, label, kill_name=None, kill_netns=None, kill_after=1):
    from distributed import Client

    client = Client(scheduler, timeout=30)
    try:
        client.wait_for_workers(machines, timeout=60)
        workers = client.scheduler_info()["workers"]
        if len(workers) != machines:
            fail("%d Dask workers where %d machines run" % (len(workers), machines))
        victim = None
        if kill_name:
            victim = [address for address, info in workers.items() if info.get("name") == kill_name]
            if not victim:
                fail("no Dask worker named %s" % kill_name)
            victim = victim[0]
        before = client.run(_executed)

        lines = []
        stamps = []
        lock = threading.Lock()
        start = time.monotonic()
        child = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)

        def read():
            with open(out_path, "w") as out:
                for line in child.stdout:
                    out.write(line)
                    out.flush()
                    with lock:
                        lines.append(line)
                        if records_of([line]):
                            stamps.append(time.monotonic())

        reader = threading.Thread(target=read, name="batch-stdout")
        reader.start()

        killed = None
        if victim is not None:
            killed = kill_mid_run(client, child, victim, kill_name, kill_netns, kill_after, lock, stamps)
        status = child.wait()
        reader.join()
        end = time.monotonic()
        tasks = tasks_by_machine(client, [a for a in workers if a != victim], before)
    finally:
        client.close()

    if status != 0:
        fail("the batch exited with status %d: %s" % (status, " ".join(command)))
    count = len(records_of(lines))
    if count == 0:
        fail("the batch printed no result")
    # Throughput once results flow: first to last result, so that neither the
    # driver's start nor each worker's first engine init is counted.
    span = stamps[-1] - stamps[0] if len(stamps) > 1 else 0.0
    rate = (len(stamps) - 1) / span if span > 0 else float("nan")
    spread = ", ".join("%s %d" % (name, tasks[name]) for name in sorted(tasks))
    print("%s: %d images, %.1f images/s (%.2f s from first to last result, %.2f s in all; tasks run: %s)"
          % (label, count, rate, span, end - start, spread))
    if killed is not None:
        print("  %s" % killed)


def kill_mid_run(client, child, victim, name, netns, after, lock, stamps):
    """Waits until `after` results have arrived and `victim` holds tasks, stops its
    machine, waits until the scheduler shows tasks stuck on it, then SIGKILLs
    every process of the machine. Returns what it did, as a line."""

    def holding():
        return list(client.processing(workers=[victim]).get(victim, ()))

    def results():
        with lock:
            return len(stamps)

    while not (results() >= after and holding()):
        if child.poll() is not None:
            fail("the run ended before %s held any task" % name)
        time.sleep(0.005)
    pids = ns_pids(netns)
    signal_all(pids, signal.SIGSTOP)
    # Stopped, the worker can neither finish what it holds nor report it; a
    # task it finished just before the stop is replaced by the next one the
    # scheduler gives it.
    while not holding():
        if child.poll() is not None:
            signal_all(pids, signal.SIGCONT)
            fail("the run ended before %s could be stopped holding a task" % name)
        time.sleep(0.005)
    stuck = holding()
    arrived = results()
    signal_all(pids, signal.SIGKILL)
    return ("%s killed (SIGKILL: its dask-worker and krel-host, pids %s) holding %d task%s, after %d result%s"
            % (name, " ".join(str(p) for p in pids), len(stuck), "" if len(stuck) == 1 else "s", arrived,
               "" if arrived == 1 else "s"))


# compare ---------------------------------------------------------------------

def comparable(record):
    return {k: v for k, v in record.items() if k not in VOLATILE_FIELDS}


def compare(reference_path, results_path, count):
    with open(reference_path) as f:
        reference = records_of(f)
    with open(results_path) as f:
        results = records_of(f)
    if len(reference) != count:
        fail("the local run has %d records for %d images" % (len(reference), count))
    expected = {r["image"]: comparable(r) for r in reference}
    seen = {}
    for record in results:
        seen[record["image"]] = seen.get(record["image"], 0) + 1
    twice = sorted(image for image, n in seen.items() if n > 1)
    missing = sorted(set(expected) - set(seen))
    unknown = sorted(set(seen) - set(expected))
    if twice or missing or unknown:
        fail("%s: not one result per image: twice %s, missing %s, unknown %s"
             % (results_path, twice[:5], missing[:5], unknown[:5]))
    differ = [r["image"] for r in results if comparable(r) != expected[r["image"]]]
    if differ:
        first = differ[0]
        got = next(comparable(r) for r in results if r["image"] == first)
        fail("%s: %d results differ from the local run, first %s:\n  local:   %s\n  cluster: %s"
             % (results_path, len(differ), first, expected[first], got))
    failed = [r["image"] for r in results if r.get("ok") is not True]
    if failed:
        fail("%s: %d images failed, first %s" % (results_path, len(failed), failed[0]))


def main(argv):
    if len(argv) >= 1 and argv[0] == "images" and len(argv) == 4:
        make_images(argv[1], int(argv[2]), argv[3])
        return 0
    if len(argv) >= 1 and argv[0] == "compare" and len(argv) == 4:
        compare(argv[1], argv[2], int(argv[3]))
        return 0
    if len(argv) >= 1 and argv[0] == "batch" and "--" in argv:
        split = argv.index("--")
        flags, command = argv[1:split], argv[split + 1:]
        values = dict(zip(flags[0::2], flags[1::2]))
        run_batch(values["--out"], values["--scheduler"], int(values["--machines"]), command,
                  values.get("--label", "run"), values.get("--kill"), values.get("--kill-netns"),
                  int(values.get("--kill-after", "1")))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
