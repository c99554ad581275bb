"""The extension's thread-local block must fit the loader's static TLS
reserve (glibc keeps 512 bytes for modules loaded with dlopen). Past it,
every thread-local read in the module goes through the dynamic TLS
descriptor path, where glibc's resolver clobbers registers: the module then
crashed in ordinary calls made from many threads at once. The interpreter
lock depth is an initial-exec thread-local, so a module past the reserve
would now fail to import."""

import struct

import orv._orv

PT_TLS = 7
STATIC_TLS_RESERVE = 512


def tls_size(path):
    with open(path, "rb") as f:
        data = f.read(1 << 16)
    assert data[:4] == b"\x7fELF" and data[4] == 2, "a 64-bit ELF file"
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    for i in range(phnum):
        off = phoff + i * phentsize
        p_type, = struct.unpack_from("<I", data, off)
        if p_type == PT_TLS:
            p_memsz, = struct.unpack_from("<Q", data, off + 0x28)
            return p_memsz
    return 0


def test_the_thread_local_block_fits_the_static_tls_reserve():
    size = tls_size(orv._orv.__file__)
    assert 0 < size <= STATIC_TLS_RESERVE, size
