# Random visual theme documents and the message each should give, written from the validator's
# rules as the theme store documents them (tables of members, bounds and choices, and the order
# in which they are visited), never from the C++ code. Half the documents are valid, the other
# half each have one random change; the message expected of a changed one comes from running
# this file's own rendering of the rules on it, since one change can break a rule checked earlier
# than the one it aimed at. Usage: theme_documents.py SEED COUNT OUTPUT
import json, math, random, sys

class Fail(Exception):
    pass

def fail(message):
    raise Fail(message)

MISSING = "map::at:  key not found"
PROTO = ("constructor", "__proto__", "prototype")
KINDS = ("faceplate", "knob", "slider", "label")
WIDGETS = ("knob", "color-knob", "slider", "dual-range-slider", "multi-range-slider", "led-button",
           "pill-button", "icon-text-button", "dropdown", "button-bar", "text-toggle", "power-text-toggle",
           "increment", "two-way-switch", "color-increment")
ASSETS = ("t2.brushed-metal.silver", "t2.brushed-metal.black", "t2.layers.rubber", "t2.layers.ink")
FINISHES = ("metal", "rubber", "silkscreen", "anodized")
PALETTE = ("fixed", "parameter-color", "gui-almost-black", "gui-dark", "gui-medium", "gui-medium-light",
           "gui-light", "gui-almost-white")
RESERVED = ("id", "index", "version", "name", "type", "range", "shape", "default", "attributes", "unit",
            "choices", "boolLabels", "options", "help", "helpText", "isMeta", "automatable", "preset", "session",
            "randomizable", "randomRange", "formatInputValue", "parseInputValue", "formatDragHintValue",
            "inputDecimals", "paramToDisplay", "displayToParam", "control", "guiType", "bounds", "headless", "hidden")
TOP = ("schemaVersion", "id", "name", "target", "materials", "lighting", "global", "kinds", "groups", "objects",
       "rendering", "colors", "layout")
STYLE = ("look", "material", "color", "colorSource", "emissionColor", "emissionColorSource", "emissionIntensity",
         "pointerWidth", "bevelWidth", "rimWidth", "cornerRadius", "typography", "frame", "text")
STYLE_NUMBERS = (("emissionIntensity", 0, 8), ("pointerWidth", 0.5, 16), ("bevelWidth", 0, 30), ("rimWidth", 0.5, 20),
                 ("cornerRadius", 0, 80))
TYPOGRAPHY = ("fontFamily", "fontSize", "fontWeight", "letterSpacing", "colorPolicy", "color", "colorSource")
MATERIAL = ("assetId", "finish", "color", "roughness", "normalStrength", "brushAngle", "mapsEnabled", "warmth")
LIGHTING = (("lightColor", 0, 16777215), ("lightIntensity", 0, 8), ("lightAngle", -180, 180),
            ("lightElevation", 0.1, 8), ("studioContrast", 0, 2), ("exposure", 0.1, 8))
RENDERING = {1: (("maxResolution", 0.5, 3), ("cacheBudgetMiB", 8, 256), ("refreshHz", 1, 60)),
             2: (("maxResolution", 0.5, 1.5), ("cacheBudgetMiB", 8, 128), ("refreshHz", 1, 30))}
ENTRY = ("kind", "parameterId", "widget", "frame", "appearance", "deferred", "caption", "text", "layer", "order")
FRAME = (("x", 0, 4096), ("y", 0, 4096), ("width", 2, 4096), ("height", 2, 4096))

# ---------------------------------------------------------------- the rules, in visiting order

def is_obj(v): return isinstance(v, dict)
def is_num(v): return isinstance(v, (int, float)) and not isinstance(v, bool)
def is_str(v): return isinstance(v, str)
def ordered(d): return sorted(d.items(), key=lambda kv: kv[0].encode("utf-8"))
def units(s): return len(s.encode("utf-16-le")) // 2

def fetch(d, key):
    if key not in d:
        fail(MISSING)
    return d[key]

def fields(v, allowed):
    if not is_obj(v):
        fail("Expected a visual theme object")
    for key, _ in ordered(v):
        if key not in allowed:
            fail("Unsupported visual theme field: " + key)

def number(c, name, optional, lo, hi):
    present = is_obj(c) and name in c
    if not present and optional:
        return
    if not present or not is_num(c[name]):
        fail("Missing numeric theme field")
    x = float(c[name])
    if not math.isfinite(x) or x < lo or x > hi:
        fail("Visual theme number out of range")

def text(c, name):
    if not is_obj(c) or name not in c or not is_str(c[name]):
        fail("Missing text field")
    return c[name]

def choice(c, name, allowed):
    t = text(c, name)
    if t not in allowed:
        fail("Unsupported visual theme choice: " + t)

def alnum(b): return 48 <= b <= 57 or 65 <= b <= 90 or 97 <= b <= 122

def identifier(t):
    b = t.encode("utf-8")
    if not 1 <= len(b) <= 96 or t in PROTO:
        fail("Invalid visual identifier")
    if not alnum(b[0]):
        fail("Invalid visual identifier prefix")
    for c in b:
        if not (alnum(c) or c in b"-_.:"):
            fail("Invalid visual identifier")

def display_name(t):
    return 1 <= units(t) <= 96 and any(ch not in " \t\n\r" for ch in t)

def colour_source(c, name, colours, references):
    if name not in c:
        return
    t = text(c, name)
    if references and t.startswith("color:"):
        if t[6:] not in colours:
            fail("Missing color variable")
        return
    if t not in PALETTE:
        fail("Unsupported visual theme choice: " + t)

def appearance(v, depth):
    if depth >= 9:
        fail("Visual appearance is too deeply nested")
    if v is None or isinstance(v, bool):
        return
    if is_num(v):
        if not math.isfinite(float(v)):
            fail("Invalid appearance number")
        return
    if is_str(v):
        if units(v) > 256:
            fail("Appearance text is too long")
        return
    if isinstance(v, list):
        if len(v) > 128:
            fail("Too many appearance values")
        for e in v:
            appearance(e, depth + 1)
        return
    if is_obj(v):
        if len(v) > 128:
            fail("Invalid visual appearance")
        for key, x in ordered(v):
            if key in PROTO:
                fail("Unsafe appearance key")
            appearance(x, depth + 1)
        return
    fail("Invalid visual appearance")

def style(s, materials, colours, individual, group):
    fields(s, STYLE)
    if not individual and "text" in s:
        fail("Text requires an individual object")
    if not individual and not group and "frame" in s:
        fail("Frame requires a group or individual object")
    if "material" in s:
        if text(s, "material") not in materials:
            fail("Missing material")
    if "look" in s:
        choice(s, "look", ("flat", "material"))
    number(s, "color", True, 0, 16777215)
    number(s, "emissionColor", True, 0, 16777215)
    colour_source(s, "colorSource", colours, True)
    colour_source(s, "emissionColorSource", colours, True)
    for name, lo, hi in STYLE_NUMBERS:
        number(s, name, True, lo, hi)
    if "text" in s:
        if not is_str(s["text"]) or units(s["text"]) > 128:
            fail("Invalid lettering text")
    if "typography" in s:
        t = s["typography"]
        fields(t, TYPOGRAPHY)
        colour_source(t, "colorSource", colours, True)
        if "fontFamily" in t:
            choice(t, "fontFamily", ("Poppins",))
        if "fontWeight" in t:
            choice(t, "fontWeight", ("400", "500", "600"))
        if "colorPolicy" in t:
            choice(t, "colorPolicy", ("automatic", "explicit"))
        number(t, "fontSize", True, 8, 120)
        number(t, "letterSpacing", True, -8, 20)
        number(t, "color", True, 0, 16777215)
    if "frame" in s:
        f = s["frame"]
        fields(f, ("width", "height") if group else ("x", "y", "width", "height"))
        for name, lo, hi in FRAME:
            number(f, name, True, lo, hi)

def layout_entry(key, e):
    identifier(key)
    fields(e, ENTRY)
    choice(e, "kind", KINDS)
    if "parameterId" in e:
        identifier(text(e, "parameterId"))
    if "widget" in e:
        choice(e, "widget", WIDGETS)
        if "parameterId" not in e or "frame" not in e:
            fail("Control requires a parameter and frame")
    if "deferred" in e and not isinstance(e["deferred"], bool):
        fail("Invalid deferred visual")
    if "caption" in e and not isinstance(e["caption"], bool):
        fail("Invalid caption flag")
    if "layer" in e:
        identifier(text(e, "layer"))
    number(e, "order", True, 0, 1024)
    if "frame" in e:
        fields(e["frame"], ("x", "y", "width", "height"))
        for name, lo, hi in FRAME:
            number(e["frame"], name, False, lo, hi)
    if "text" in e:
        if "parameterId" in e or not is_str(e["text"]) or units(e["text"]) > 128:
            fail("Text must be decorative")
    if "appearance" in e:
        a = e["appearance"]
        if not is_obj(a):
            fail("Invalid appearance")
        for key in RESERVED:
            if key in a:
                fail("Appearance cannot override parameter semantics")
        appearance(a, 0)

def round_half_away(x):
    whole = math.trunc(x)
    rest = abs(x - whole)
    return whole + (int(math.copysign(1, x)) if rest >= 0.5 else 0)

def theme(d):
    fields(d, TOP)
    number(d, "schemaVersion", False, 1, 2)
    v = float(d["schemaVersion"])
    if math.floor(v) < v:
        fail("Unsupported visual schema")
    schema = int(v)
    layout = None
    if schema == 2:
        layout = fetch(d, "layout")
        if not is_obj(layout) or len(layout) > 512:
            fail("Invalid visual layout")
        for key, e in ordered(layout):
            layout_entry(key, e)
    elif "layout" in d:
        fail("Schema 1 cannot define a layout")
    identifier(text(d, "id"))
    if not display_name(text(d, "name")):
        fail("Invalid theme name")
    target = fetch(d, "target")
    fields(target, ("product", "layoutRevision"))
    choice(target, "product", ("tessel2",))
    choice(target, "layoutRevision", ("deck-v1",))
    colours = d.get("colors", {})
    if not is_obj(colours) or len(colours) > 64:
        fail("Invalid color variables")
    for key, c in ordered(colours):
        identifier(key)
        fields(c, ("color", "source"))
        number(c, "color", False, 0, 16777215)
        colour_source(c, "source", colours, False)
    materials = fetch(d, "materials")
    if not is_obj(materials) or not 1 <= len(materials) <= 32:
        fail("Invalid materials")
    for key, m in ordered(materials):
        identifier(key)
        fields(m, MATERIAL)
        if "mapsEnabled" in m and not isinstance(m["mapsEnabled"], bool):
            fail("Invalid surface maps switch")
        number(m, "warmth", True, 0, 1)
        choice(m, "assetId", ASSETS)
        choice(m, "finish", FINISHES)
        number(m, "color", False, 0, 16777215)
        number(m, "roughness", False, 0, 2)
        number(m, "normalStrength", False, 0, 4)
        number(m, "brushAngle", False, -180, 180)
    lighting = fetch(d, "lighting")
    fields(lighting, [n for n, _, _ in LIGHTING])
    for name, lo, hi in LIGHTING:
        number(lighting, name, False, lo, hi)
    glob = fetch(d, "global")
    style(glob, materials, colours, False, False)
    kinds = fetch(d, "kinds")
    fields(kinds, KINDS)
    for kind in KINDS:
        if kind in kinds:
            style(kinds[kind], materials, colours, False, False)
        if not (kind in kinds and "material" in kinds[kind]) and "material" not in glob:
            fail("Missing kind material")
    if "groups" in d:
        groups = d["groups"]
        if not is_obj(groups) or len(groups) > 128:
            fail("Invalid size groups")
        sizes, taken = set(), set()
        for key, g in ordered(groups):
            identifier(key)
            fields(g, ("name", "kind", "dimensions" if schema == 1 else "members", "style"))
            if not display_name(text(g, "name")):
                fail("Invalid group name")
            choice(g, "kind", KINDS)
            if schema == 1:
                dims = fetch(g, "dimensions")
                fields(dims, ("width", "height"))
                number(dims, "width", False, 2, 4096)
                number(dims, "height", False, 2, 4096)
                size = (g["kind"], round_half_away(float(dims["width"]) * 1000), round_half_away(float(dims["height"]) * 1000))
                if size in sizes:
                    fail("Duplicate size group")
                sizes.add(size)
            else:
                members = fetch(g, "members")
                if not isinstance(members, list) or len(members) > 512:
                    fail("Invalid group membership")
                for m in members:
                    if not is_str(m):
                        fail("Invalid group member")
                    identifier(m)
                    if m not in layout:
                        fail("Unknown or duplicate group member")
                    if text(layout[m], "kind") != g["kind"] or m in taken:
                        fail("Unknown or duplicate group member")
                    taken.add(m)
            style(fetch(g, "style"), materials, colours, False, True)
    objects = fetch(d, "objects")
    if not is_obj(objects) or len(objects) > 512:
        fail("Invalid object overrides")
    for key, s in ordered(objects):
        identifier(key)
        style(s, materials, colours, True, False)
    rendering = fetch(d, "rendering")
    fields(rendering, ("maxResolution", "cacheBudgetMiB", "refreshHz"))
    for name, lo, hi in RENDERING[schema]:
        number(rendering, name, False, lo, hi)

def expected_message(d):
    try:
        theme(d)
        return ""
    except Fail as f:
        return str(f)

# ---------------------------------------------------------------- valid documents

R = random.Random(int(sys.argv[1]))
ID_BYTES = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:"
NAME_CHARS = "abc XYZ 09 \u00e9\u00df\u2713\u6f22\U0001F39B\U0001D11E"

def count(limit, big):
    return limit if big else R.randint(0, min(limit, 6))

def ident():
    n = 96 if R.random() < 0.05 else R.randint(1, 12)
    return R.choice(ID_BYTES[:62]) + "".join(R.choice(ID_BYTES) for _ in range(n - 1))

def idents(n):
    out = set()
    while len(out) < n:
        out.add(ident())
    return sorted(out)

def name(limit=96):
    while True:
        t = "".join(R.choice(NAME_CHARS) for _ in range(R.randint(1, 30)))
        if R.random() < 0.05:
            t = "n" * (limit - 2) + "\U0001F39B"
        if display_name(t) and units(t) <= limit:
            return t

def num(lo, hi):
    r = R.random()
    if r < 0.15:
        return lo
    if r < 0.3:
        return hi
    if r < 0.5 and math.floor(hi) >= math.ceil(lo):
        return R.randint(math.ceil(lo), math.floor(hi))
    return R.uniform(lo, hi)

def colour(): return num(0, 16777215)

def colour_source_value(colours, references):
    if references and colours and R.random() < 0.5:
        return "color:" + R.choice(sorted(colours))
    return R.choice(PALETTE)

def make_style(materials, colours, individual, group, need_material=False):
    s = {}
    if need_material or R.random() < 0.4:
        s["material"] = R.choice(sorted(materials))
    if R.random() < 0.3: s["look"] = R.choice(("flat", "material"))
    if R.random() < 0.3: s["color"] = colour()
    if R.random() < 0.2: s["emissionColor"] = colour()
    if R.random() < 0.3: s["colorSource"] = colour_source_value(colours, True)
    if R.random() < 0.2: s["emissionColorSource"] = colour_source_value(colours, True)
    for n, lo, hi in STYLE_NUMBERS:
        if R.random() < 0.25:
            s[n] = num(lo, hi)
    if R.random() < 0.3:
        t = {}
        if R.random() < 0.5: t["fontFamily"] = "Poppins"
        if R.random() < 0.5: t["fontSize"] = num(8, 120)
        if R.random() < 0.5: t["fontWeight"] = R.choice(("400", "500", "600"))
        if R.random() < 0.5: t["letterSpacing"] = num(-8, 20)
        if R.random() < 0.5: t["colorPolicy"] = R.choice(("automatic", "explicit"))
        if R.random() < 0.5: t["color"] = colour()
        if R.random() < 0.5: t["colorSource"] = colour_source_value(colours, True)
        s["typography"] = t
    if (individual or group) and R.random() < 0.3:
        f = {}
        for n, lo, hi in FRAME:
            if (individual or n in ("width", "height")) and R.random() < 0.6:
                f[n] = num(lo, hi)
        s["frame"] = f
    if individual and R.random() < 0.3:
        s["text"] = "" if R.random() < 0.2 else name(128)
    return s

def make_appearance(depth):
    r = R.random()
    if depth >= 8 or r < 0.5:
        return R.choice((None, True, False, R.randint(-5, 5), R.uniform(-1e6, 1e6), "", "x" * R.randint(0, 256), name(256)))
    if r < 0.75:
        return [make_appearance(depth + 1) for _ in range(R.randint(0, 4 if depth else 128))]
    return {ident(): make_appearance(depth + 1) for _ in range(R.randint(0, 4))}

def deep_appearance():
    v = 1
    for _ in range(7):
        v = {"a": v}
    return {"deep": v}

def make_entry(kind):
    e = {"kind": kind}
    control = R.random() < 0.5
    if control or R.random() < 0.2:
        e["parameterId"] = ident()
    if control:
        e["widget"] = R.choice(WIDGETS)
    if control or R.random() < 0.3:
        e["frame"] = {n: num(lo, hi) for n, lo, hi in FRAME}
    if R.random() < 0.3:
        a = {}
        for _ in range(R.randint(0, 5)):
            k = ident()
            if k not in RESERVED:
                a[k] = make_appearance(1)
        if R.random() < 0.2:
            a.update(deep_appearance())
        e["appearance"] = a
    if R.random() < 0.2: e["deferred"] = R.random() < 0.5
    if R.random() < 0.2: e["caption"] = R.random() < 0.5
    if "parameterId" not in e and R.random() < 0.3: e["text"] = name(128)
    if R.random() < 0.2: e["layer"] = ident()
    if R.random() < 0.3: e["order"] = num(0, 1024)
    return e

def make_theme(schema, big):
    d = {"schemaVersion": R.choice((schema, float(schema))), "id": ident(), "name": name(),
         "target": {"product": "tessel2", "layoutRevision": "deck-v1"}}
    colours = {}
    if big or R.random() < 0.6:
        for k in idents(count(64, big)):
            c = {"color": colour()}
            if R.random() < 0.5:
                c["source"] = R.choice(PALETTE)
            colours[k] = c
        d["colors"] = colours
    materials = {}
    for k in idents(max(1, count(32, big))):
        m = {"assetId": R.choice(ASSETS), "finish": R.choice(FINISHES), "color": colour(),
             "roughness": num(0, 2), "normalStrength": num(0, 4), "brushAngle": num(-180, 180)}
        if R.random() < 0.5: m["mapsEnabled"] = R.random() < 0.5
        if R.random() < 0.5: m["warmth"] = num(0, 1)
        materials[k] = m
    d["materials"] = materials
    d["lighting"] = {n: num(lo, hi) for n, lo, hi in LIGHTING}
    global_material = R.random() < 0.8
    d["global"] = make_style(materials, colours, False, False, need_material=global_material)
    if not global_material:
        d["global"].pop("material", None)
    kinds = {}
    for kind in KINDS:
        if not global_material or R.random() < 0.5:
            kinds[kind] = make_style(materials, colours, False, False, need_material=not global_material)
    d["kinds"] = kinds
    layout = {}
    if schema == 2:
        for k in idents(max(1, count(512, big))):
            layout[k] = make_entry(R.choice(KINDS))
        d["layout"] = layout
    if big or R.random() < 0.6:
        groups = {}
        free = {kind: sorted(k for k, e in layout.items() if e["kind"] == kind) for kind in KINDS}
        sizes = set()
        for k in idents(count(128, big)):
            kind = R.choice(KINDS)
            g = {"name": name(), "kind": kind, "style": make_style(materials, colours, False, True)}
            if schema == 1:
                while True:
                    w, h = R.choice((num(2, 4096), round(R.uniform(2, 100), 3))), num(2, 4096)
                    size = (kind, round_half_away(float(w) * 1000), round_half_away(float(h) * 1000))
                    if size not in sizes:
                        break
                sizes.add(size)
                g["dimensions"] = {"width": w, "height": h}
            else:
                take = R.randint(0, len(free[kind]))
                g["members"], free[kind] = free[kind][:take], free[kind][take:]
            groups[k] = g
        d["groups"] = groups
    d["objects"] = {k: make_style(materials, colours, True, False) for k in idents(count(512, big))}
    d["rendering"] = {n: num(lo, hi) for n, lo, hi in RENDERING[schema]}
    return d

# ---------------------------------------------------------------- one change each

WRONG = (None, True, 1, -1, 0.5, 1e9, "", "x", "_x", "a b", "constructor", "color:none", [], [1], {}, {"x": 1},
         "n" * 97, "\U0001F39B" * 65)

def nodes(v, path=()):
    yield path, v
    if isinstance(v, dict):
        for k, x in v.items():
            yield from nodes(x, path + (k,))
    elif isinstance(v, list):
        for i, x in enumerate(v):
            yield from nodes(x, path + (i,))

def parent_of(d, path):
    for p in path[:-1]:
        d = d[p]
    return d

def break_one(d):
    everything = list(nodes(d))
    path, value = R.choice(everything[1:])
    parent = parent_of(d, path)
    key = path[-1]
    r = R.random()
    if r < 0.35:
        parent[key] = R.choice(WRONG)
    elif r < 0.5 and isinstance(parent, dict):
        del parent[key]
    elif r < 0.6 and isinstance(value, dict):
        value[R.choice(("extra", "range", "__proto__", "x", "text", "frame", "material"))] = R.choice(WRONG)
    elif r < 0.75 and is_num(value):
        parent[key] = R.choice((value + R.choice((1e-9, 1, 1000, 1e7)), value - R.choice((1e-9, 1, 1000, 1e7)), str(value)))
    elif r < 0.85 and is_str(value):
        parent[key] = R.choice(("_" + value, value + " ", value + "\u00e9", value * 200, value.upper(), "color:" + value))
    elif r < 0.9 and isinstance(value, list):
        value.append(R.choice(value) if value else 1)
        if R.random() < 0.5:
            value.extend([None] * 129)
    elif isinstance(parent, dict):
        # Rename the member: keys that must match, identifiers and reserved words.
        parent[R.choice(("_" + str(key), str(key) + " x", "constructor", "id", "layout", "colors", str(key) + "2"))] = parent.pop(key)
    else:
        parent[key] = R.choice(WRONG)
    return path

def main():
    total = int(sys.argv[2])
    cases = []
    for i in range(total):
        schema = 1 + i % 2
        big = i % 50 < 2
        d = make_theme(schema, big)
        message = expected_message(d)
        if message:
            sys.exit("generated an invalid document (%s): %s" % (message, json.dumps(d)[:2000]))
        cases.append({"document": d, "expected": ""})
        broken = json.loads(json.dumps(d))
        break_one(broken)
        cases.append({"document": broken, "expected": expected_message(broken)})
    failing = sum(1 for c in cases if c["expected"])
    if failing < total * 0.7:
        sys.exit("only %d of %d changed documents break a rule" % (failing, total))
    with open(sys.argv[3], "w", encoding="utf-8") as out:
        json.dump(cases, out, ensure_ascii=False)
    print(len(cases), failing, len({c["expected"] for c in cases}))

main()
