#!/usr/bin/env python3
# A random Gaussian splat scene as a standard PLY (float32 rows, SH degree 0 or 3), the input the
# outside converter turns into the other formats for `run`.
#
#   random_gaussian_ply.py SPLATS OUT.ply [DEGREE]
import array, math, random, sys
n = int(sys.argv[1]); out = sys.argv[2]; degree = int(sys.argv[3]) if len(sys.argv) > 3 else 0
rest = {0: 0, 3: 45}[degree]
random.seed(n)
names = ["x","y","z","nx","ny","nz","f_dc_0","f_dc_1","f_dc_2"] + [f"f_rest_{i}" for i in range(rest)] + ["opacity","scale_0","scale_1","scale_2","rot_0","rot_1","rot_2","rot_3"]
hdr = "ply\nformat binary_little_endian 1.0\nelement vertex %d\n" % n + "".join("property float %s\n" % p for p in names) + "end_header\n"
a = array.array("f")
g = random.gauss; u = random.random
for i in range(n):
    r = [g(0,1) for _ in range(4)]; l = math.sqrt(sum(v*v for v in r)) or 1
    a.extend([g(0,3), g(0,3), g(0,3), 0,0,0, g(0,1), g(0,1), g(0,1)])
    if rest: a.extend([g(0,0.2) for _ in range(rest)])
    a.extend([g(0,2), math.log(0.01+0.05*u()), math.log(0.01+0.05*u()), math.log(0.01+0.05*u()), r[0]/l, r[1]/l, r[2]/l, r[3]/l])
with open(out, "wb") as f:
    f.write(hdr.encode()); a.tofile(f)
