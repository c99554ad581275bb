"""FastCDC 2020 cut points, written from the description of the format:
normalised chunking level 2, two bytes hashed per step, the reference GEAR
table (regenerated here from MD5) and MASKS table.

    fastcdc_reference.py MIN AVG MAX FILE   -> one chunk length per line
"""

import hashlib
import math
import struct
import sys

M64 = (1 << 64) - 1
GEAR = [struct.unpack(">Q", hashlib.md5(bytes([i]) * 64).digest()[:8])[0] for i in range(256)]
GEAR_LS = [(g << 1) & M64 for g in GEAR]
MASKS = [
    0, 0, 0, 0, 0,
    0x0000000001804110, 0x0000000001803110, 0x0000000018035100, 0x0000001800035300, 0x0000019000353000,
    0x0000590003530000, 0x0000d90003530000, 0x0000d90103530000, 0x0000d90303530000, 0x0000d90313530000,
    0x0000d90f03530000, 0x0000d90303537000, 0x0000d90703537000, 0x0000d90707537000, 0x0000d91707537000,
    0x0000d91747537000, 0x0000d91767537000, 0x0000d93767537000, 0x0000d93777537000, 0x0000d93777577000,
    0x0000db3777577000,
]


def cut(data, start, mn, avg, mx):
    remaining = len(data) - start
    if remaining <= mn:
        return remaining
    center = avg
    if remaining > mx:
        remaining = mx
    elif remaining < center:
        center = remaining
    bits = round(math.log2(avg))
    mask_s, mask_l = MASKS[bits + 2], MASKS[bits - 2]
    mask_s_ls, mask_l_ls = (mask_s << 1) & M64, (mask_l << 1) & M64
    h = 0
    i = mn // 2
    for limit, ms, ms_ls in ((center // 2, mask_s, mask_s_ls), (remaining // 2, mask_l, mask_l_ls)):
        while i < limit:
            pos = 2 * i
            h = ((h << 2) + GEAR_LS[data[start + pos]]) & M64
            if h & ms_ls == 0:
                return pos
            h = (h + GEAR[data[start + pos + 1]]) & M64
            if h & ms == 0:
                return pos + 1
            i += 1
    return remaining


def main():
    mn, avg, mx = (int(a) for a in sys.argv[1:4])
    with open(sys.argv[4], "rb") as f:
        data = f.read()
    start = 0
    out = []
    while start < len(data):
        n = cut(data, start, mn, avg, mx)
        out.append(str(n))
        start += n
    print("\n".join(out))


if __name__ == "__main__":
    main()
