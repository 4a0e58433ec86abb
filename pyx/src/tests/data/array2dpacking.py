# The array-texture manager's packing, modelled on its rules, and the texels
# each placed texture should show in its slot.
#
# Input (stdin): a first line "max_slots max_array_layers folder", then one
# request per line, in the order the textures are bound:
#   name width height format bytes_per_texel pattern
# Requests of one format are similar (same sampling state); sizes may differ.
# pattern is "random" (a texel of its own everywhere), "blocky" (2x2 blocks
# of one texel) or a colour "r,g,b,a" in 0..255.
#
# Output: per request "name slot layer slot_width slot_height kind", kind
# being "exact" (same size as the slot), "box" (scaled down by a whole
# factor: the slot holds the box filter) or "none" (no place); then one line
# "slot index used_layers" per slot in use.  For every request the folder
# gets name.src (the source texels, float32 RGBA, bottom row first) and, when
# placed, name.exp (what level 0 of its slot layer should hold, same form).
# Half-float formats (bytes_per_texel 8) hold their values as float16.
import sys

import numpy as np

first, *requests = [l.split() for l in sys.stdin.read().splitlines() if l.strip()]
max_slots, max_array_layers, folder = int(first[0]), int(first[1]), first[2]


class Slot:
    def __init__(self):
        self.format = None  # (format, width, height) when used
        self.used = 0
        self.free = set()
        self.max_layers = 0

    def set_format(self, fmt, w, h, nbytes):
        self.format = (fmt, w, h)
        self.used = 0
        self.free = set()
        fit = 2147483648 // (nbytes * w * h)
        self.max_layers = max(1, min(64, max_array_layers, fit))

    def allocate(self):
        if not self.free:
            if self.used >= self.max_layers:
                return -1
            self.used += 1
            return self.used - 1
        layer = min(self.free)
        self.free.remove(layer)
        return layer

    def release(self, layer):
        self.free.add(layer)
        while self.used - 1 in self.free:
            self.free.remove(self.used - 1)
            self.used -= 1
        if self.used == 0:
            self.format = None


slots = [Slot() for _ in range(max_slots)]
entries = {}  # name -> (slot, layer)
order = []  # names in issue order (token order)


def similar(slot, fmt):
    return slot.format is not None and slot.format[0] == fmt


def area(i):
    f = slots[i].format
    return 0 if f is None else f[1] * f[2]


def move(source, target):
    if slots[source].format is None:
        return False
    for name in order:
        if name in entries and entries[name][0] == source:
            layer = slots[target].allocate()
            if layer < 0:
                return False
            slots[source].release(entries[name][1])
            entries[name] = (target, layer)
    return True


def place(fmt, w, h, nbytes):
    for i, s in enumerate(slots):
        if s.format == (fmt, w, h):
            layer = s.allocate()
            if layer >= 0:
                return i, layer
    for i, s in enumerate(slots):
        if s.format is None:
            s.set_format(fmt, w, h, nbytes)
            return i, s.allocate()
    near = [i for i, s in enumerate(slots) if similar(s, fmt)]
    if near:
        best = min(near, key=lambda i: (abs(slots[i].format[1] - w) +
                                        abs(slots[i].format[2] - h), i))
        layer = slots[best].allocate()
        if layer >= 0:
            return best, layer
    candidates = sorted(range(max_slots), key=lambda i: -area(i))  # stable
    while candidates:
        victim = candidates.pop(0)
        if not candidates:
            break
        targets = [t for t in candidates if slots[victim].format is not None
                   and similar(slots[t], slots[victim].format[0])]
        for t in targets:
            if move(victim, t):
                slots[victim].set_format(fmt, w, h, nbytes)
                return victim, slots[victim].allocate()
    return None


rng = np.random.default_rng(20261217)
sources = {}
for name, w, h, fmt, nbytes, pattern in requests:
    w, h, nbytes = int(w), int(h), int(nbytes)
    if pattern == "random":
        src = rng.integers(0, 256, (h, w, 4))
    elif pattern == "blocky":
        src = rng.integers(0, 256, (h // 2, w // 2, 4)).repeat(2, 0).repeat(2, 1)
    else:
        src = np.broadcast_to(np.array([int(v) for v in pattern.split(",")]), (h, w, 4))
    src = (src / 255.0).astype(np.float32)
    if nbytes == 8:
        src = src.astype(np.float16).astype(np.float32)
    src.tofile("%s/%s.src" % (folder, name))
    sources[name] = (src, fmt, w, h, nbytes)
    order.append(name)
    where = place(fmt, w, h, nbytes)
    if where:
        entries[name] = where

for name in order:
    src, fmt, w, h, nbytes = sources[name]
    if name not in entries:
        print(name, -1, 0, 0, 0, "none")
        continue
    slot, layer = entries[name]
    _, sw, sh = slots[slot].format
    fx, fy = w // sw, h // sh
    assert fx * sw == w and fy * sh == h, "the cases only scale down by whole factors"
    exp = src.reshape(sh, fy, sw, fx, 4).mean(axis=(1, 3)).astype(np.float32)
    exp.tofile("%s/%s.exp" % (folder, name))
    print(name, slot, layer, sw, sh, "exact" if (fx, fy) == (1, 1) else "box")
for i, s in enumerate(slots):
    if s.format is not None:
        print("slot", i, s.used)
