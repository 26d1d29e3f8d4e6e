"""The Python client's spin budget (krel.transport.SpinBudget), the twin of
the C++ client's (tests/platform/spin_wait_test.cpp): pure logic, fed with the
answer times a caller would see."""

import pytest

from krel import transport
from krel.transport import SpinBudget

CAP_US = 50
US = 1000  # ns


def feed(budget, waited_us, count):
    """`count` waits that each took `waited_us`; how many of them spun."""
    spun = 0
    for _ in range(count):
        if budget.next() > 0:
            spun += 1
        budget.record(waited_us * US)
    return spun


def test_answers_within_the_cap_spin_for_about_twice_their_time():
    budget = SpinBudget(CAP_US, 8)
    assert feed(budget, 10, 40) == 40 and budget.spinning
    assert 18 * US <= budget.next() <= 22 * US
    feed(budget, 48, 40)
    assert budget.next() == CAP_US * US
    feed(budget, 0, 40)
    assert budget.next() == SpinBudget.MIN_SPIN


def test_slow_answers_stop_the_spinning_and_probes_back_off():
    budget = SpinBudget(CAP_US, 8)
    feed(budget, 10, 20)
    feed(budget, 3000, 2)
    assert budget.spinning
    feed(budget, 3000, 1)
    assert not budget.spinning
    gaps, since = [], 0
    for _ in range(2000):
        spin = budget.next()
        if spin:
            assert spin == CAP_US * US
            gaps.append(since)
            since = 0
        else:
            since += 1
        budget.record(3000 * US)
    assert gaps[:3] == [8, 16, 32] and gaps[-1] == SpinBudget.MAX_PROBE_GAP and len(gaps) < 20


def test_a_probe_that_finds_its_answer_starts_the_spinning_again():
    budget = SpinBudget(CAP_US, 8)
    feed(budget, 3000, 10)
    assert not budget.spinning
    for _ in range(1000):
        probe = budget.next() > 0
        budget.record((30 if probe else 90) * US)  # a blocking wait also counts the wake-up
        if budget.spinning:
            break
    assert budget.spinning and feed(budget, 30, 20) == 20


@pytest.mark.parametrize("within, least, most", [(4, 400, 400), (3, 390, 400), (1, 0, 60), (0, 0, 15)])
def test_mixed_answers_spin_only_while_most_come_within_the_cap(within, least, most):
    budget = SpinBudget(CAP_US, 8)
    spun = 0
    for i in range(400):
        if budget.next() > 0:
            spun += 1
        budget.record((20 if i % 4 < within else 500) * US)
    assert least <= spun <= most


@pytest.mark.parametrize("cap, cpus", [(CAP_US, 1), (0, 8), (CAP_US, 0)])
def test_one_cpu_or_a_cap_of_zero_never_spins(cap, cpus):
    budget = SpinBudget(cap, cpus)
    assert not budget.enabled and feed(budget, 5, 100) == 0 and not budget.spinning


@pytest.mark.parametrize("value, cap", [(None, None), ("", None), ("0", 0), ("1", 1), ("200", 200), ("1000", 1000),
                                        ("1001", None), ("-1", None), ("+5", None), ("5us", None), (" 5", None),
                                        ("\u0665", None)])
def test_spin_microseconds_settings_and_their_default(value, cap):
    assert transport.spin_microseconds_from(value) == (transport.DEFAULT_SPIN_US if cap is None else cap)


def test_krel_spin_us_zero_turns_the_callers_spinning_off(monkeypatch):
    monkeypatch.setenv("KREL_SPIN_US", "0")
    assert not SpinBudget.for_client().enabled
    monkeypatch.setenv("KREL_SPIN_US", "80")
    assert SpinBudget.for_client().cap == (80 * US if transport.usable_cpus() >= 2 else 0)


@pytest.mark.parametrize("spinners, runnable, cpus, allows", [
    (0, 1, 2, True), (1, 1, 2, False), (0, 2, 2, True), (0, 3, 2, False), (0, -1, 2, True), (0, 1, 1, False),
    (13, 14, 15, True), (14, 14, 15, False), (2, 15, 15, True), (2, 16, 15, False), (2, 40, 15, False),
    (0, 0, 0, False)])
def test_the_gate_leaves_a_cpu_to_the_process_and_to_the_machine(spinners, runnable, cpus, allows):
    assert transport.spin_gate_allows(spinners, runnable, cpus) == allows


@pytest.mark.parametrize("text, runnable", [
    ("0.52 0.58 0.59 3/467 12345\n", 3), ("18.14 22.62 20.24 17/379 25165", 17), ("0.00 0.00 0.00 0/1 1", 0),
    ("0.52 0.58 0.59", -1), ("", -1), ("0.52 0.58 0.59 x/467 1", -1), ("0.52 0.58 0.59 3 467", -1)])
def test_the_machines_runnable_threads_from_loadavg(text, runnable):
    assert transport.runnable_from_loadavg(text) == runnable


def test_one_cpu_never_enters_the_gate():
    assert not transport._spin_gate_enter(1) and transport._spinners == 0
