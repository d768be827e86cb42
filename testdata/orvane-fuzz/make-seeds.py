#!/usr/bin/env python3
"""Writes the seeds of the trainer readers' fuzz targets: one small well-formed file of each kind and
the hostile datasets the readers must refuse or handle (cameras that cannot describe a picture,
poses and points beyond the float range, names that leave the dataset, counts far beyond the bytes,
image headers that declare huge pictures). Every seed is a few hundred bytes at most; the large
cases (a 5 GB sparse cameras.bin, a 50 MB path) are stood for by what makes them large: a count or
a size that the bytes do not hold.

Usage: testdata/orvane-fuzz/make-seeds.py   (rewrites colmap/, nerfstudio/, ply/ and image/ beside it)
"""
import math
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(folder, name, data):
    path = os.path.join(HERE, folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))


def camera_bin(cameras, count=None):
    out = struct.pack("<Q", len(cameras) if count is None else count)
    for cam_id, model, width, height, params in cameras:
        out += struct.pack("<IiQQ", cam_id, model, width, height)
        out += b"".join(struct.pack("<d", p) for p in params)
    return out


def image_bin(images, count=None):
    out = struct.pack("<Q", len(images) if count is None else count)
    for image_id, q, t, cam_id, name, points in images:
        out += struct.pack("<I", image_id) + struct.pack("<4d", *q) + struct.pack("<3d", *t)
        out += struct.pack("<I", cam_id) + name + b"\0" + struct.pack("<Q", points) + b"\0" * (24 * points)
    return out


def points_bin(points, count=None):
    out = struct.pack("<Q", len(points) if count is None else count)
    for point_id, xyz, track in points:
        out += struct.pack("<Q3d3Bd", point_id, *xyz, 200, 100, 50, 0.5)
        out += struct.pack("<Q", track) + b"\0" * (8 * track)
    return out


def colmap():
    pinhole = (1, 1, 64, 48, [60.0, 60.0, 32.0, 24.0])
    write("colmap", "cameras-pinhole.bin", camera_bin([pinhole]))
    write("colmap", "cameras-two.txt", "# Camera list\n1 PINHOLE 64 48 60 60 32 24\n2 SIMPLE_RADIAL 64 48 60 32 24 0.01\n")
    write("colmap", "cameras-nan-focal.bin", camera_bin([(1, 1, 64, 48, [math.nan, 60.0, 32.0, 24.0])]))
    write("colmap", "cameras-zero-size.bin", camera_bin([(1, 1, 0, 0, [60.0, 60.0, 32.0, 24.0])]))
    write("colmap", "cameras-negative-fx-zero-fy.txt", "1 PINHOLE 64 48 -60 0 32 24\n")
    write("colmap", "cameras-zero-focal.txt", "1 SIMPLE_PINHOLE 64 48 0 32 24\n")
    write("colmap", "cameras-huge-width.txt", "1 PINHOLE 99999999999999999999999 48 60 60 32 24\n")
    write("colmap", "cameras-nan-inf.txt", "1 PINHOLE 64 48 nan inf 1e400 24\n")
    # The 5 GB sparse cameras.bin: a count no file of these bytes holds.
    write("colmap", "cameras-huge-count.bin", camera_bin([pinhole], count=1 << 62))
    identity = (1.0, 0.0, 0.0, 0.0)
    write("colmap", "images-one.bin", image_bin([(1, identity, (0.0, 0.0, 2.0), 1, b"frame_0001.png", 2)]))
    write("colmap", "images-one.txt", "1 1 0 0 0 0 0 2 1 frame_0001.png\n10 20 -1\n")
    write("colmap", "images-1e300.bin", image_bin([(1, identity, (1e300, 0.0, 0.0), 1, b"a.png", 0)]))
    write("colmap", "images-nan-pose.txt", "1 nan 0 0 0 0 0 1e300 1 a.png\n\n")
    write("colmap", "images-outside-names.txt", "1 1 0 0 0 0 0 2 1 /etc/passwd\n\n2 1 0 0 0 0 0 2 1 ../../a.png\n\n")
    write("colmap", "images-unterminated-name.bin", image_bin([])[:0] + struct.pack("<Q", 1) + struct.pack("<I", 1)
          + struct.pack("<7d", 1, 0, 0, 0, 0, 0, 0) + struct.pack("<I", 1) + b"n" * 300)
    write("colmap", "images-huge-track.bin", image_bin([(1, identity, (0.0, 0.0, 2.0), 1, b"a.png", 0)])[:-8]
          + struct.pack("<Q", 1 << 60))
    points = [(1, (0.0, 0.0, 0.0), 2), (2, (math.nan, 0.0, 0.0), 0), (3, (0.0, math.inf, 0.0), 0),
              (4, (0.0, 0.0, 1e300), 1), (5, (1.0, 2.0, 3.0), 0)]
    write("colmap", "points3D-nonfinite.bin", points_bin(points))
    write("colmap", "points3D-nonfinite.txt",
          "1 0 0 0 200 100 50 0.5 1 0\n2 nan 0 0 1 2 3 0\n3 0 inf 0 1 2 3 0\n4 0 0 1e300 1 2 3 0\n5 1 2 3 4 5 6 0\n")
    write("colmap", "points3D-huge-count.bin", points_bin(points[:1], count=(1 << 64) - 1))


def nerfstudio():
    identity = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]"

    def transforms(file_path, matrix=identity, head='"w":4,"h":4,"fl_x":4,', tail=""):
        return ('{' + head + '"frames":[{"file_path":"' + file_path + '","transform_matrix":' + matrix + '}]'
                + tail + '}')

    write("nerfstudio", "transforms.json", transforms("a.png", tail=',"ply_file_path":"init.ply"'))
    write("nerfstudio", "transforms-angles.json", transforms("a", head='"camera_angle_x":1.2,'))
    write("nerfstudio", "transforms-1e300.json", transforms("a.png", "[[1,0,0,1e300],[0,1,0,0],[0,0,1,0],[0,0,0,1]]"))
    write("nerfstudio", "transforms-nan-matrix.json", transforms("a.png", "[[1e39,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]"))
    write("nerfstudio", "transforms-negative-focal.json", transforms("a.png", head='"w":4,"h":4,"fl_x":-4,"fl_y":0,'))
    write("nerfstudio", "transforms-wide-angle.json", transforms("a.png", head='"camera_angle_x":4,'))
    write("nerfstudio", "transforms-absolute-path.json", transforms("/etc/passwd"))
    write("nerfstudio", "transforms-climbing-path.json", transforms("../../../etc/passwd"))
    write("nerfstudio", "transforms-absolute-ply.json", transforms("a.png", tail=',"ply_file_path":"/proc/self/status"'))
    write("nerfstudio", "transforms-long-path.json", transforms("n" * 600))
    write("nerfstudio", "transforms-bom.json", b"\xef\xbb\xbf" + transforms("a.png").encode())
    write("nerfstudio", "transforms-no-size.json", transforms("a.png", head='"fl_x":4,'))
    write("nerfstudio", "transforms-deep.json", "[" * 600 + "]" * 600)


def ply():
    header = ("ply\nformat binary_little_endian 1.0\nelement vertex {}\n" +
              "".join("property float {}\n".format(n) for n in
                      ["x", "y", "z", "scale_0", "scale_1", "scale_2", "opacity", "rot_0", "rot_1", "rot_2",
                       "rot_3", "f_dc_0", "f_dc_1", "f_dc_2"]) + "end_header\n")
    record = struct.pack("<14f", 0, 0, 1, -3, -3, -3, 0.5, 1, 0, 0, 0, 0.1, 0.2, 0.3)
    nan_record = struct.pack("<14f", math.nan, 0, 1, -3, -3, -3, 0.5, 1, 0, 0, 0, 0.1, 0.2, 0.3)
    write("ply", "two-splats.ply", header.format(2).encode() + record + record)
    write("ply", "nan-splat.ply", header.format(2).encode() + nan_record + record)
    write("ply", "huge-count.ply", header.format(4294967295).encode() + record)
    write("ply", "ascii-nonfinite.ply",
          "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
          "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n"
          "0 0 1 255 0 0\nnan 0 0 1 2 3\n0 0 1e300 4 5 6\n")
    write("ply", "element-before-vertex.ply",
          "ply\nformat binary_little_endian 1.0\nelement face 1000000000\nproperty int a\n"
          "element vertex 1\nproperty float x\nend_header\n" + "\0" * 8)


def image():
    def png(width, height):
        return b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + struct.pack(">II", width, height) + \
            b"\x08\x06\0\0\0" + b"\0" * 4

    write("image", "bomb-20000x20000.png", png(20000, 20000))
    write("image", "small.png", png(4, 4))
    write("image", "bomb.jpg", b"\xff\xd8\xff\xe0\0\x04xx\xff\xc0\0\x11\x08\x4e\x20\x4e\x20\x03" + b"\0" * 12)
    write("image", "bomb.webp", b"RIFF\0\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0\xff\xff\xff\xff\xff\xff")


for folder in ("colmap", "nerfstudio", "ply", "image"):
    shutil.rmtree(os.path.join(HERE, folder), ignore_errors=True)
colmap()
nerfstudio()
ply()
image()
