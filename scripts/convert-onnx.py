#!/usr/bin/python3
"""Rewrites an ONNX model into a form OpenCV 4.6's importer accepts.

    convert-onnx.py STEP INPUT OUTPUT

Steps:
  clip-attributes  every Clip node whose min/max come as constant inputs
                   (opset 11 and later) gets them as the "min"/"max"
                   attributes of the older form instead, which is what
                   OpenCV 4.6 reads; the constants nobody else uses go.

Writes OUTPUT only when the whole model was converted; exit 1 with one line
on standard error otherwise. Needs Debian's python3-onnx and python3-numpy.
"""
import sys

import numpy
import onnx
from onnx import helper, numpy_helper


def constant_values(graph):
    """Name -> numpy array of every initializer and Constant node output."""
    values = {t.name: numpy_helper.to_array(t) for t in graph.initializer}
    for node in graph.node:
        if node.op_type == "Constant":
            for attribute in node.attribute:
                if attribute.name == "value":
                    values[node.output[0]] = numpy_helper.to_array(attribute.t)
    return values


def clip_attributes(model):
    graph = model.graph
    values = constant_values(graph)
    rewritten = 0
    for node in graph.node:
        if node.op_type != "Clip" or len(node.input) < 2:
            continue
        bounds = {}
        for index, key in ((1, "min"), (2, "max")):
            if index >= len(node.input) or node.input[index] == "":
                continue
            name = node.input[index]
            if name not in values:
                raise ValueError("Clip node %s has a %s that is not a constant" % (node.name, key))
            value = numpy.asarray(values[name]).reshape(-1)
            if value.size != 1:
                raise ValueError("Clip node %s has a %s of %d values" % (node.name, key, value.size))
            bounds[key] = float(value[0])
        del node.input[1:]
        for key, value in bounds.items():
            node.attribute.append(helper.make_attribute(key, value))
        rewritten += 1
    if rewritten == 0:
        raise ValueError("no Clip node with constant inputs")
    # Constants that fed only the rewritten nodes are dead now.
    used = {name for node in graph.node for name in node.input} | {o.name for o in graph.output}
    dead = [n for n in graph.node if n.op_type == "Constant" and n.output[0] not in used]
    for node in dead:
        graph.node.remove(node)
    return rewritten


STEPS = {"clip-attributes": clip_attributes}


def main(argv):
    if len(argv) != 4 or argv[1] not in STEPS:
        sys.stderr.write("usage: convert-onnx.py {%s} INPUT OUTPUT\n" % ",".join(sorted(STEPS)))
        return 2
    step, source, target = argv[1:]
    try:
        model = onnx.load(source)
        count = STEPS[step](model)
        onnx.save(model, target)
    except Exception as error:  # any failure is one line, no traceback
        sys.stderr.write("convert-onnx.py: %s of %s failed: %s\n" % (step, source, error))
        return 1
    sys.stderr.write("convert-onnx.py: %s: %d nodes rewritten\n" % (step, count))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
