"""What krel.batch makes of results without a host: the typed form of an
output Context, and how often Progress writes a line off a terminal."""

import io

from krel.batch import Progress, typed_output, typed_value


def test_typed_values():
    table = [
        # key, the engine's value, the typed value
        ("faces", "1", 1),
        ("faces", "0", 0),
        ("count", "-12", -12),
        ("id", "007", "007"),  # not written as a number would be: text
        ("score", "0.920", 0.92),
        ("label", "cat", "cat"),
        ("ratio", "1e5", "1e5"),
        ("empty", "", ""),
        ("boxes", "", []),
        ("boxes", "177,67,93,93", [[177, 67, 93, 93]]),
        ("boxes", "1,2,3,4;5,6,7,8", [[1, 2, 3, 4], [5, 6, 7, 8]]),
        ("quads", "1,2,3,4,5,6,7,8", [[1, 2, 3, 4, 5, 6, 7, 8]]),
        ("landmarks", "10,20,30,40;-1,2,3,4", [[10, 20, 30, 40], [-1, 2, 3, 4]]),
        ("scores", "0.920", [0.92]),
        ("scores", "0.920;0.270", [0.92, 0.27]),
        ("textScores", "", []),
        ("boxes", "1,2,x,4", "1,2,x,4"),  # not numbers: the text as it came
        ("scores", "high;low", "high;low"),
        ("texts", "", []),
        ("texts", "EXIT\nCafé 24", ["EXIT", "Café 24"]),
        (b"faces", b"3", 3),
    ]
    for key, value, expected in table:
        got = typed_value(key, value)
        assert got == expected and type(got) is type(expected), (key, value, got)
    # A whole Context, keys in order; bytes that are not UTF-8 survive as
    # surrogate escapes.
    assert list(typed_output({b"faces": b"1", b"boxes": b"177,67,93,93", b"raw": b"\xff"}).items()) == [
        ("boxes", [[177, 67, 93, 93]]), ("faces", 1), ("raw", "\udcff")]


class Clock:
    """Seconds that move only when the test says (binary fractions: exact)."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def test_progress_off_a_terminal_is_a_bounded_number_of_lines_with_rate_and_eta():
    clock = Clock()
    out = io.StringIO()
    progress = Progress(1000, out, clock=clock)
    assert not progress.terminal and progress.interval == Progress.LINE_INTERVAL == 5
    for done in range(1, 1001):
        clock.now = done * 0.125  # 8 images a second, 125 s in all
        progress.step(done, "img%04d.png" % done, "ok", 8.5, failures=1 if done > 500 else 0)
    progress.finish()
    lines = out.getvalue().splitlines()
    # The first step, then one every 5 s (40 images), and the last.
    assert [line.split("]")[0] for line in lines] == ["[%d/1000" % n for n in list(range(1, 1000, 40)) + [1000]]
    assert lines[0] == "[1/1000] 8.0 images/s, ETA 2 min 05 s; last img0001.png: ok (8.5 ms)"
    assert lines[1] == "[41/1000] 8.0 images/s, ETA 2 min 00 s; last img0041.png: ok (8.5 ms)"
    assert lines[-2] == "[961/1000] 8.0 images/s, ETA 5 s, 1 failure; last img0961.png: ok (8.5 ms)"
    assert lines[-1] == "[1000/1000] 8.0 images/s, took 2 min 05 s, 1 failure; last img1000.png: ok (8.5 ms)"

    # Without names (Dask's chunks complete out of order): counts and pace.
    out = io.StringIO()
    progress = Progress(10, out, clock=clock)
    clock.now += 2
    progress.step(4)
    clock.now += 2
    progress.step(10)
    assert out.getvalue() == "[4/10] 2.0 images/s, ETA 3 s\n[10/10] 2.5 images/s, took 4 s\n"


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_on_a_terminal_redraws_its_bar_at_most_ten_times_a_second():
    clock = Clock()
    out = Terminal()
    progress = Progress(100, out, clock=clock)
    for done in range(1, 101):
        clock.now = done / 64  # 64 images a second: a redraw every 7th image or so
        progress.step(done, "img%03d.png" % done)
    draws = out.getvalue().split("\r\033[K")[1:]
    assert 100 / 64 * 10 <= len(draws) <= 100 / 64 * 10 + 2
    assert draws[-1] == "[" + "#" * 30 + "] 100/100 64.0 images/s, took 2 s img100.png"
    # A bar cleared for a result line comes back with the next step.
    progress = Progress(100, out, clock=clock)
    progress.step(1)
    progress.clear()
    out.seek(0)
    out.truncate()
    progress.step(2)
    assert out.getvalue().startswith("\r\033[K[")
