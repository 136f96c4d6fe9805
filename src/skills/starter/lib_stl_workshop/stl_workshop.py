"""Parametric 3-D models written as ASCII STL files, sized in millimetres.

build_model("cube", output_dir="outputs/stl_workshop", params={"width": 20, "depth": 30, "height": 10},
title="Cube 20.0x30.0x10.0 mm") writes outputs/stl_workshop/cube.stl whose bounding box is exactly
20 x 30 x 10 mm, with one corner at the origin.
"""
import math

DEFAULT_OUTPUT_DIR = "outputs/stl_workshop"
MAX_MILLIMETRES = 100000.0

_SHAPES = {
    "cube": "width, depth, height (mm); a single size sets all three",
    "cylinder": "diameter (or radius), height (mm), segments (8-512, rounded up to a multiple of 4)",
}
_SHAPE_ALIASES = {"box": "cube", "cuboid": "cube", "block": "cube", "rod": "cylinder", "tube": "cylinder"}


def describe():
    return {
        "ok": True,
        "module": "stl_workshop",
        "units": "mm",
        "shapes": sorted(_SHAPES),
        "usage": 'build_model("cube", output_dir="outputs/stl_workshop", '
                 'params={"width": 20, "depth": 20, "height": 20}, title="Cube")',
    }


def list_shapes():
    return {"ok": True, "shapes": dict(_SHAPES), "aliases": dict(_SHAPE_ALIASES)}


def _millimetres(params, names, default):
    for name in names:
        if name in params and params[name] not in (None, ""):
            value = params[name]
            break
    else:
        value = default
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError("%s must be a number of millimetres, got %r" % (names[0], value))
    if not math.isfinite(number) or number <= 0 or number > MAX_MILLIMETRES:
        raise ValueError("%s must be between 0 and %g mm, got %r" % (names[0], MAX_MILLIMETRES, value))
    return number


def _quad(a, b, c, d):
    return [(a, b, c), (a, c, d)]


def _cube_facets(params):
    size = params.get("size")
    default = size if size not in (None, "") else 20.0
    w = _millimetres(params, ("width", "x", "length"), default)
    d = _millimetres(params, ("depth", "y"), default)
    h = _millimetres(params, ("height", "z"), default)
    p = [(x, y, z) for z in (0.0, h) for y in (0.0, d) for x in (0.0, w)]
    # Corners indexed by bits: x -> 1, y -> 2, z -> 4; every face is wound counter-clockwise seen from outside.
    facets = []
    facets += _quad(p[0], p[2], p[3], p[1])  # bottom, -z
    facets += _quad(p[4], p[5], p[7], p[6])  # top, +z
    facets += _quad(p[0], p[1], p[5], p[4])  # front, -y
    facets += _quad(p[2], p[6], p[7], p[3])  # back, +y
    facets += _quad(p[0], p[4], p[6], p[2])  # left, -x
    facets += _quad(p[1], p[3], p[7], p[5])  # right, +x
    return facets, {"width": w, "depth": d, "height": h}


def _cylinder_facets(params):
    if params.get("diameter") not in (None, ""):
        radius = _millimetres(params, ("diameter",), 20.0) / 2.0
    else:
        radius = _millimetres(params, ("radius",), 10.0)
    h = _millimetres(params, ("height", "z"), 20.0)
    try:
        segments = int(params.get("segments", 48))
    except (TypeError, ValueError):
        segments = 48
    segments = max(8, min(512, segments))
    segments += (-segments) % 4  # the widest points then lie on the axes: the box is exactly 2r x 2r x h
    ring = [(radius + radius * math.cos(2 * math.pi * i / segments),
             radius + radius * math.sin(2 * math.pi * i / segments)) for i in range(segments)]
    centre_low, centre_high = (radius, radius, 0.0), (radius, radius, h)
    facets = []
    for i in range(segments):
        (x0, y0), (x1, y1) = ring[i], ring[(i + 1) % segments]
        facets.append((centre_low, (x1, y1, 0.0), (x0, y0, 0.0)))
        facets.append((centre_high, (x0, y0, h), (x1, y1, h)))
        facets += _quad((x0, y0, 0.0), (x1, y1, 0.0), (x1, y1, h), (x0, y0, h))
    return facets, {"diameter": 2 * radius, "height": h, "segments": segments}


_BUILDERS = {"cube": _cube_facets, "cylinder": _cylinder_facets}


def _normal(a, b, c):
    u = (b[0] - a[0], b[1] - a[1], b[2] - a[2])
    v = (c[0] - a[0], c[1] - a[1], c[2] - a[2])
    n = (u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0])
    length = math.sqrt(n[0] ** 2 + n[1] ** 2 + n[2] ** 2) or 1.0
    return (n[0] / length, n[1] / length, n[2] / length)


def _solid_name(text):
    cleaned = "".join(ch if ch.isalnum() or ch in "._-" else "_" for ch in text).strip("_")
    return cleaned or "model"


def _ascii_stl(name, facets):
    lines = ["solid " + name]
    for a, b, c in facets:
        lines.append("  facet normal %.6e %.6e %.6e" % _normal(a, b, c))
        lines.append("    outer loop")
        for x, y, z in (a, b, c):
            lines.append("      vertex %.6f %.6f %.6f" % (x, y, z))
        lines.append("    endloop")
        lines.append("  endfacet")
    lines.append("endsolid " + name)
    return "\n".join(lines) + "\n"


def _file_name(filename, shape):
    base = str(filename or "").replace("\\", "/").split("/")[-1].strip()
    if not base or base in (".", ".."):
        base = shape + ".stl"
    if not base.lower().endswith(".stl"):
        base += ".stl"
    return base


def build_model(shape="cube", output_dir=DEFAULT_OUTPUT_DIR, params=None, title="", filename=""):
    key = str(shape or "cube").strip().lower()
    key = _SHAPE_ALIASES.get(key, key)
    if key not in _BUILDERS:
        raise ValueError("unknown shape %r; shapes: %s" % (shape, ", ".join(sorted(_BUILDERS))))
    if params is None:
        params = {}
    if not isinstance(params, dict):
        raise ValueError("params must be an object of millimetre values")
    facets, used = _BUILDERS[key](params)
    label = str(title or "").strip() or key
    folder = str(output_dir or DEFAULT_OUTPUT_DIR).rstrip("/\\") or DEFAULT_OUTPUT_DIR
    path = write_text_file(folder + "/" + _file_name(filename, key), _ascii_stl(_solid_name(label), facets))
    xs = [v[0] for f in facets for v in f]
    ys = [v[1] for f in facets for v in f]
    zs = [v[2] for f in facets for v in f]
    return {
        "ok": True,
        "path": path,
        "shape": key,
        "title": label,
        "format": "ascii_stl",
        "triangles": len(facets),
        "params": used,
        "bounding_box_mm": {"x": round(max(xs) - min(xs), 6), "y": round(max(ys) - min(ys), 6),
                            "z": round(max(zs) - min(zs), 6)},
    }
