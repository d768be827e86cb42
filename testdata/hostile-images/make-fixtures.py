#!/usr/bin/env python3
"""Writes the hostile image files beside this script (see README.md): byte strings that image
decoders other than JPEG, PNG, WebP and HEIF claim by their signatures, some of them under the
extension or behind the header of a format the programs take.

Usage: testdata/hostile-images/make-fixtures.py   (rewrites every file it names)
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as out:
        out.write(data)


def with_dicom_tag(head):
    """`head`, then NUL bytes up to offset 128, where a DICOM file says "DICM", and one byte more."""
    assert len(head) <= 128
    return head + b"\0" * (128 - len(head)) + b"DICM" + b"\x01"


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def main():
    # The DICOM reader's signature alone: 133 bytes, under the names of formats the programs take.
    write("dicm.png", with_dicom_tag(b""))
    write("dicm.jpg", with_dicom_tag(b""))
    # Behind a WebP header that names a 4 x 4 lossless picture but whose RIFF size (0) the WebP
    # library refuses, so a decoder list that asks it first goes on to the next reader.
    vp8l = b"\x2f" + struct.pack("<I", (4 - 1) | (4 - 1) << 14)
    write("dicm-behind-webp.webp", with_dicom_tag(b"RIFF" + struct.pack("<I", 0) + b"WEBP" + b"VP8L" +
                                                  struct.pack("<I", len(vp8l)) + vp8l))
    # Behind a well-formed PNG header chunk and a JPEG frame header, with no picture data after them.
    ihdr = png_chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
    write("dicm-behind-png.png", with_dicom_tag(b"\x89PNG\r\n\x1a\n" + ihdr))
    write("dicm-behind-jpeg.jpg", with_dicom_tag(b"\xff\xd8\xff\xc0\x00\x0b\x08\x00\x01\x00\x01\x01\x01\x11\x00"))
    # Signatures of the geospatial reader: NITF at the start, DTED at offset 140.
    write("nitf.png", b"NITF02.10" + b"\0" * 191)
    write("dted.jpg", b"\0" * 140 + b"DTED" + b"\0" * 56)
    # Well-formed one-pixel pictures of formats the programs do not take.
    tiff = (b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", 8) +
            b"".join(struct.pack("<HHII", tag, kind, 1, value) for tag, kind, value in (
                (256, 3, 1), (257, 3, 1), (258, 3, 8), (259, 3, 1), (262, 3, 1), (273, 4, 110),
                (278, 3, 1), (279, 4, 1))) + struct.pack("<I", 0) + b"\x80")
    write("tiff.png", tiff)
    bmp_pixels = b"\x10\x20\x30\x00"
    write("bmp.jpg", b"BM" + struct.pack("<IHHI", 54 + len(bmp_pixels), 0, 0, 54) +
          struct.pack("<IiiHHIIiiII", 40, 1, 1, 1, 24, 0, len(bmp_pixels), 2835, 2835, 0, 0) + bmp_pixels)
    write("pnm.webp", b"P6\n1 1\n255\n\x10\x20\x30")
    write("pfm.jpg", b"PF\n1 1\n-1.0\n" + struct.pack("<fff", 0.25, 0.5, 0.75))
    write("hdr.png", b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n\x80\x80\x80\x81")
    write("sun-raster.png", struct.pack(">8I", 0x59A66A95, 1, 1, 8, 2, 1, 0, 0) + b"\x80\x00")
    # Headers of the OpenEXR and JPEG 2000 readers with nothing valid after them.
    write("exr.jpg", b"\x76\x2f\x31\x01\x02\0\0\0" + b"\0" * 120)
    write("jp2.png", b"\0\0\0\x0cjP  \r\n\x87\n" + b"\0\0\0\x14ftypjp2 \0\0\0\0jp2 " + b"\0" * 100)


if __name__ == "__main__":
    main()
