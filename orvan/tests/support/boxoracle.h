// The numpy oracle of a turned and moved box: per record (local box: minimum x, y, z, maximum
// x, y, z; a 3 x 3 matrix by rows; a position; a motion), the bound of the box's eight
// corners under the matrix, moved to the position and widened by the motion on the sides it
// moves to: minimum x, y, z, maximum x, y, z.
#ifndef ORVAN_TESTS_BOXORACLE_H
#define ORVAN_TESTS_BOXORACLE_H

inline const char *const kTurnedBoxScript = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), float)
while v.size:
    box, m, p, d = v[:6], v[6:15].reshape(3, 3), v[15:18], v[18:21]
    v = v[21:]
    corners = np.array([[box[3 * (k >> a & 1) + a] for a in range(3)] for k in range(8)])
    w = corners @ m.T + p
    print(*(w.min(0) + np.minimum(d, 0)), *(w.max(0) + np.maximum(d, 0)))
)";

#endif
