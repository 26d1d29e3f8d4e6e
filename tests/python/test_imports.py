"""No import cycle among the modules of python/krel: every import of one krel
module by another, at module level or inside a function, read from the
sources' syntax trees, forms a graph without a cycle."""

import ast
import os

from conftest import ROOT

PACKAGE = os.path.join(ROOT, "python", "krel")
INIT = "__init__"


def modules():
    return sorted(name[:-3] for name in os.listdir(PACKAGE) if name.endswith(".py"))


def imported(path, known):
    """The krel modules the source at `path` imports; `from . import NAME`
    (or `from krel import NAME`) of a name that is no module is the package
    itself (__init__)."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    found = set()

    def from_package(names):
        for alias in names:
            found.add(alias.name if alias.name in known else INIT)

    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            assert node.level <= 1, "%s:%d: krel has no subpackages to import from" % (path, node.lineno)
            if node.level == 1:
                if node.module:
                    found.add(node.module.split(".")[0])
                else:
                    from_package(node.names)
            elif node.module == "krel":
                from_package(node.names)
            elif node.module and node.module.startswith("krel."):
                found.add(node.module.split(".")[1])
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name == "krel":
                    found.add(INIT)
                elif alias.name.startswith("krel."):
                    found.add(alias.name.split(".")[1])
    return found


def import_graph():
    known = set(modules())
    graph = {}
    for name in known:
        targets = imported(os.path.join(PACKAGE, name + ".py"), known)
        assert targets <= known, "%s imports %s, which python/krel does not have" % (name, sorted(targets - known))
        graph[name] = targets - {name}
    return graph


def find_cycle(graph):
    """One cycle as a list of modules (first == last), or None."""
    state = {}  # name -> "open" while on the path, "done" after
    path = []

    def visit(name):
        state[name] = "open"
        path.append(name)
        for target in sorted(graph[name]):
            if state.get(target) == "open":
                return path[path.index(target):] + [target]
            if target not in state:
                cycle = visit(target)
                if cycle:
                    return cycle
        path.pop()
        state[name] = "done"
        return None

    for name in sorted(graph):
        if name not in state:
            cycle = visit(name)
            if cycle:
                return cycle
    return None


def test_no_import_cycle_among_krel_modules():
    graph = import_graph()
    # The walk sees imports inside functions too: the tool reaches Dask and
    # the inspector only when a command needs them.
    assert {"dask", "inspect"} <= graph["cli"]
    cycle = find_cycle(graph)
    assert cycle is None, "import cycle: " + " -> ".join(cycle)


def test_cycle_finder_reports_a_cycle():
    assert find_cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": set()}) == ["a", "b", "c", "a"]
    assert find_cycle({"a": {"b", "c"}, "b": {"c"}, "c": set()}) is None
