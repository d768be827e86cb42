#!/usr/bin/env python3
"""Adds an 'irot' property (a quarter turn) to the primary image of a HEIF file, leaving its
'ispe' size as it is. Used by make_fixtures.sh; heif-enc itself writes no 'irot'.

usage: add_irot.py in.heic out.heic"""
import struct
import sys


def boxes(data, start, end):
    """(type, box start, header size, box end) of the boxes in data[start:end]."""
    pos = start
    while pos < end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            header = 16
        elif size == 0:
            size = end - pos
        yield kind.decode("latin-1"), pos, header, pos + size
        pos += size


def find(data, start, end, kind):
    for k, s, h, e in boxes(data, start, end):
        if k == kind:
            return s, h, e
    raise SystemExit("no %s box" % kind)


def main():
    data = bytearray(open(sys.argv[1], "rb").read())
    meta_s, meta_h, meta_e = find(data, 0, len(data), "meta")
    body = meta_s + meta_h + 4  # full box
    pitm_s, pitm_h, _ = find(data, body, meta_e, "pitm")
    primary = struct.unpack(">H", data[pitm_s + pitm_h + 4:pitm_s + pitm_h + 6])[0]
    iprp_s, iprp_h, iprp_e = find(data, body, meta_e, "iprp")
    ipco_s, ipco_h, ipco_e = find(data, iprp_s + iprp_h, iprp_e, "ipco")
    ipma_s, ipma_h, ipma_e = find(data, iprp_s + iprp_h, iprp_e, "ipma")
    property_count = sum(1 for _ in boxes(data, ipco_s + ipco_h, ipco_e))

    # ipma: append the new property's index to the primary item's associations.
    version, flags = data[ipma_s + 8], int.from_bytes(data[ipma_s + 9:ipma_s + 12], "big")
    assert version == 0 and not (flags & 1), "only the small ipma form is handled"
    pos = ipma_s + 12
    entries = struct.unpack(">I", data[pos:pos + 4])[0]
    pos += 4
    insert_at = None
    for _ in range(entries):
        item = struct.unpack(">H", data[pos:pos + 2])[0]
        count = data[pos + 2]
        if item == primary:
            data[pos + 2] = count + 1
            insert_at = pos + 3 + count
        pos += 3 + count
    assert insert_at is not None
    data[insert_at:insert_at] = bytes([0x80 | (property_count + 1)])  # essential
    # irot (angle 1: 90 degrees anticlockwise) at the end of ipco, which lies before ipma.
    irot = struct.pack(">I4sB", 9, b"irot", 1)
    data[ipco_e:ipco_e] = irot
    growth = len(irot) + 1
    for start in (ipco_s, ipma_s + len(irot), iprp_s, meta_s):
        size = struct.unpack(">I", data[start:start + 4])[0]
        grow = len(irot) if start == ipco_s else (1 if start == ipma_s + len(irot) else growth)
        data[start:start + 4] = struct.pack(">I", size + grow)

    # iloc: item data after 'meta' moved by `growth` bytes.
    iloc_s, iloc_h, _ = find(data, body, meta_s + struct.unpack(">I", data[meta_s:meta_s + 4])[0],
                             "iloc")
    version = data[iloc_s + 8]
    pos = iloc_s + 12
    offset_size, length_size = data[pos] >> 4, data[pos] & 15
    base_size, index_size = data[pos + 1] >> 4, (data[pos + 1] & 15) if version in (1, 2) else 0
    pos += 2
    count_size = 2 if version < 2 else 4
    items = int.from_bytes(data[pos:pos + count_size], "big")
    pos += count_size
    new_meta_end = meta_s + struct.unpack(">I", data[meta_s:meta_s + 4])[0]

    def shift(at, size):
        if size:
            value = int.from_bytes(data[at:at + size], "big")
            if value >= new_meta_end - growth:
                data[at:at + size] = (value + growth).to_bytes(size, "big")

    for _ in range(items):
        pos += 2 if version < 2 else 4
        if version in (1, 2):
            pos += 2
        pos += 2  # data reference index
        shift(pos, base_size)
        pos += base_size
        extents = struct.unpack(">H", data[pos:pos + 2])[0]
        pos += 2
        for _ in range(extents):
            pos += index_size
            shift(pos, offset_size)
            pos += offset_size + length_size
    open(sys.argv[2], "wb").write(data)


main()
