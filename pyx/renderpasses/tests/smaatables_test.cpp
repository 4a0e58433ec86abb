// The anti-aliasing lookup tables as the build writes them, checked by
// numpy: their size and layout, the same bytes from two runs, zero wherever
// no crossing edge rebuilds a silhouette, and closed forms of the areas.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "pyxtest.h"

namespace {

// Runs the generator twice and prints one line per check: a name and 1 or 0.
const char kChecks[] = R"(
import os, subprocess, sys, tempfile, numpy as np
gen = os.path.join(os.environ['ORVAN_SOURCE_DIR'], 'pyx', 'renderpasses', 'antialiasing',
                   'smaatables.py')
d = tempfile.mkdtemp()
runs = []
for name in ('a', 'b'):
    p = os.path.join(d, name)
    subprocess.run([sys.executable, gen, '--raw', p], check=True)
    runs.append(open(p, 'rb').read())
print('size', int(len(runs[0]) == 180224))
print('same', int(runs[0] == runs[1]))
t = np.frombuffer(runs[0], np.uint8)
area = t[:179200].reshape(560, 160, 2).astype(float) / 255
search = t[179200:].reshape(16, 64)
ortho = area[:, :80].reshape(7, 5, 16, 5, 16, 2)    # offset, c2, i2, c1, i1
diag = area[:400, 80:].reshape(5, 4, 20, 4, 20, 2)  # offset, c2, d2, c1, d1
print('ortho-none', int(not ortho[:, 0, :, 0, :].any()))
print('ortho-code2', int(not ortho[:, 2].any() and not ortho[:, :, :, 2].any()))
print('diag-none', int(not diag[:, 0, :, 0, :].any()))
print('unused-zero', int(not area[400:, 80:].any()))
print('in-range', int(area.sum(axis=2).max() <= 1.0 + 1 / 255))
# L shape, a near crossing at the left end only, no offset: the line falls
# from 1/2 at the end to 0 at the middle of the n = l + r + 1 pixels, so a
# pixel wholly in the left half covers (1 - (2 l + 1) / n) / 2 of itself.
ok = True
for i1 in range(16):
    for i2 in range(16):
        l, r = i1 * i1, i2 * i2
        n = l + r + 1
        if l + 1 <= n / 2:
            want = 0.5 * (1 - (2 * l + 1) / n)
            ok &= abs(ortho[0, 0, i2, 3, i1, 0] - want) <= 0.6 / 255
            ok &= ortho[0, 0, i2, 3, i1, 1] == 0
            # The far side mirrors it into the second channel.
            ok &= abs(ortho[0, 0, i2, 1, i1, 1] - want) <= 0.6 / 255
        elif l >= n / 2:
            ok &= not ortho[0, 0, i2, 3, i1].any()
print('L-shape', int(ok))
# Z shape, near at the left and far at the right: one line from 1/2 to -1/2,
# so turning the pattern round (far at the left, near at the right, the pixel
# at the other distance) changes nothing, and each pixel's signed area is the
# line's height at its centre.
ok = True
for i1 in range(16):
    for i2 in range(16):
        l, r = i1 * i1, i2 * i2
        n = l + r + 1
        a = ortho[0, 1, i2, 3, i1]
        b = ortho[0, 3, i1, 1, i2]
        ok &= np.abs(a - b).max() <= 1 / 255
        mean = 0.5 - (l + 0.5) / n
        ok &= abs((a[0] - a[1]) - mean) <= 1 / 255
print('Z-shape', int(ok))
# U shape: both ends near, symmetric in the two distances.
u = ortho[0, 3, :, 3, :, 0]
print('U-symmetric', int(np.abs(u - u.T).max() <= 1 / 255))
# A subsample offset moves the line: a near end raised by 1/4 covers more.
print('offset', int(ortho[2, 0, 4, 3, 0, 0] > ortho[0, 0, 4, 3, 0, 0] > ortho[1, 0, 4, 3, 0, 0]))
# Search: an edge that goes on with no crossing (all four edge bits, no
# crossing bits: r = 0, g = 1) overshoots by two pixels, one when a crossing
# edge at the pixel (weight 21/32) stops the second step.
print('search', int(search[0, 0] == 254 and search[0, 33] == 254 and search[0, 21] == 127))
# Searches along random rows of edges, stepping two pixels per bilinear
# fetch (a quarter pixel towards the farther pixel of the pair, an eighth
# towards the row across) and ending with the table, find the same ends as
# a walk pixel by pixel that stops where the edge stops or a crossing edge
# (in either row) lies on a pixel's left side.
rng = np.random.default_rng(3)
def k_of(e, right):
    col, row = int(round(32 * e[0])) + (33 if right else 0), int(round(32 * (1 - e[1])))
    return 0 if col > 63 or row > 15 else round(search[row, col] / 127)
ok = True
for trial in range(300):
    n = 80
    g, gf = rng.random(n) < 0.85, rng.random(n) < 0.5
    rn, rf = rng.random(n) < 0.08, rng.random(n) < 0.08
    def fetch(s):  # s in pixels, pixel x's centre at x + 0.5
        a = int(np.floor(s - 0.5)); t = s - 0.5 - a
        mix = lambda v: (1 - t) * v[a] + t * v[a + 1]
        return (0.875 * mix(rn) + 0.125 * mix(rf), 0.875 * mix(g) + 0.125 * mix(gf))
    for p in range(20, 60):
        if not g[p]:
            continue
        lo = p
        while lo > 0 and g[lo - 1] and not rn[lo] and not rf[lo]:
            lo -= 1
        hi = p
        while hi < n - 1 and g[hi + 1] and not rn[hi + 1] and not rf[hi + 1]:
            hi += 1
        if lo < 4 or hi > n - 5:
            continue
        for right in (False, True):
            s, e = p + 0.5 + (1.25 if right else -0.25), (0.0, 1.0)
            while e[1] > 0.8281 and e[0] == 0:
                e = fetch(s)
                s += 2 if right else -2
            end = s - 3.25 + k_of(e, True) if right else s + 3.25 - k_of(e, False)
            ok &= abs(end - 0.5 - (hi if right else lo)) < 1e-6
print('search-walk', int(ok))
)";

// The checks all run in Python, and this test looks only for the line each one prints. The sizes
// fit together as 560 x 160 x 2 = 179200 bytes of areas, then 16 x 64 = 1024 bytes of search
// table, 180224 in all. The script cuts the file at byte 179200, so a change of layout in the
// generator has to be followed in its slices and reshapes as well as in the size check.
TEST(SmaaTables, SizeLayoutAndClosedForms) {
  // The script reads nothing from standard input, so its input is empty. If the generator exits
  // with an error, check=True raises and no check line is printed. Example for the L shape: i1 = 1
  // and i2 = 3 give l = 1, r = 9, n = 11, so the wanted area is 0.5 x (1 - 3 / 11) = 0.3636. That
  // is 92.7 of 255, stored as 93 when rounded to nearest, which stays within the allowed 0.6 of a
  // step. Whole steps would be too strict, as the table holds bytes.
  const std::string out = RunPython(kChecks, "");
  // These names must match the script's print calls letter for letter. A check printed here but
  // missing from the list would fail unnoticed, so a new one needs an entry in both places.
  // Python's print puts one space before the value and a newline after it, hence the searched
  // text. A 0 and a line that never came fail alike, and the attached output tells them apart. The
  // space also keeps "search" from matching the "search-walk" line. EXPECT rather than ASSERT lets
  // one run report every failing check.
  for (const char *check : {"size", "same", "ortho-none", "ortho-code2", "diag-none", "unused-zero",
                            "in-range", "L-shape", "Z-shape", "U-symmetric", "offset", "search",
                            "search-walk"})
    EXPECT_NE(out.find(std::string(check) + " 1\n"), std::string::npos) << check << "\n" << out;
}

}  // namespace
