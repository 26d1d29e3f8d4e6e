#!/usr/bin/python3
"""Rewrites an ONNX model into a form OpenCV 4.6's importer accepts.

    convert-onnx.py STEP INPUT OUTPUT

Steps:
  clip-attributes  every Clip node whose min/max come as constant inputs
                   (opset 11 and later) gets them as the "min"/"max"
                   attributes of the older form instead, which is what
                   OpenCV 4.6 reads; the constants nobody else uses go.
  fixed-recognizer-input
                   a text recogniser with a dynamic input (N x 3 x 48 x W)
                   gets the fixed input 1 x 3 x 48 x 320 and the output
                   1 x 40 x CLASSES (OpenCV 4.6 imports no dynamic shape),
                   and every 1-D constant of an elementwise Mul, Add, Sub or
                   Div (the layer norms' weights, the biases of the
                   attention's and the head's MatMuls, all applied over the
                   last axis of a 1 x 40 x N tensor) is tiled to 40 x N: OpenCV
                   4.6 turns such a constant into a Scale over axis 1 and
                   fails on a 1-D one, while 40 x N is the same broadcast.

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


RECOGNIZER_HEIGHT = 48
RECOGNIZER_WIDTH = 320
RECOGNIZER_STEPS = RECOGNIZER_WIDTH // 8  # the network's time steps at that width


def fix_dims(value_info, dims):
    shape = value_info.type.tensor_type.shape
    if len(shape.dim) != len(dims):
        raise ValueError("%s has %d dimensions, expected %d" % (value_info.name, len(shape.dim), len(dims)))
    for dim, value in zip(shape.dim, dims):
        dim.ClearField("dim_param")
        dim.dim_value = value


def fixed_recognizer_input(model):
    graph = model.graph
    if len(graph.input) != 1 or len(graph.output) != 1:
        raise ValueError("expected one input and one output")
    input_dims = graph.input[0].type.tensor_type.shape.dim
    if len(input_dims) != 4 or input_dims[1].dim_value != 3 or input_dims[2].dim_value != RECOGNIZER_HEIGHT:
        raise ValueError("the input is not N x 3 x %d x W" % RECOGNIZER_HEIGHT)
    classes = graph.output[0].type.tensor_type.shape.dim[-1].dim_value
    if classes <= 1:
        raise ValueError("the output has no fixed class count")
    fix_dims(graph.input[0], [1, 3, RECOGNIZER_HEIGHT, RECOGNIZER_WIDTH])
    fix_dims(graph.output[0], [1, RECOGNIZER_STEPS, classes])
    del graph.value_info[:]

    initializers = {t.name: t for t in graph.initializer}
    constants = {n.output[0]: n for n in graph.node if n.op_type == "Constant"}
    tiled = 0
    done = set()
    for node in graph.node:
        if node.op_type not in ("Mul", "Add", "Sub", "Div"):
            continue
        for name in node.input:
            if name in done:
                continue
            if name in initializers:
                tensor = initializers[name]
            elif name in constants:
                tensor = next(a.t for a in constants[name].attribute if a.name == "value")
            else:
                continue
            value = numpy_helper.to_array(tensor)
            if value.ndim != 1 or value.size <= 1:
                continue
            tensor.CopyFrom(numpy_helper.from_array(numpy.ascontiguousarray(
                numpy.tile(value, (RECOGNIZER_STEPS, 1))), tensor.name))
            done.add(name)
            tiled += 1
    if tiled == 0:
        raise ValueError("no 1-D constant of an elementwise node")
    return tiled


STEPS = {"clip-attributes": clip_attributes, "fixed-recognizer-input": fixed_recognizer_input}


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
