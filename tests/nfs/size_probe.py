#!/usr/bin/env python3
"""Holds a file open for reading and writing and tells its size as the
engine asks it on a network file system: statx with AT_STATX_FORCE_SYNC.

Usage: size_probe.py FILE [append]
Prints the size once the file is open, then once more for each line read
from standard input, until its end. "append" (for the other client) opens
the file as the engine does, for reading and writing, appends 4,096 bytes
and ends.
"""
import ctypes
import os
import sys

AT_EMPTY_PATH = 0x1000
AT_STATX_FORCE_SYNC = 0x2000
STATX_SIZE = 0x200
STX_SIZE_OFFSET = 40  # struct statx: mask, blksize, attributes, nlink, uid, gid, mode, ino, size

libc = ctypes.CDLL(None, use_errno=True)


def size(fd):
    buf = ctypes.create_string_buffer(256)
    if libc.statx(fd, b"", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, buf) != 0:
        return -ctypes.get_errno()
    return int.from_bytes(buf.raw[STX_SIZE_OFFSET:STX_SIZE_OFFSET + 8], "little")


def main():
    flags = os.O_RDWR
    if sys.argv[2:] == ["append"]:
        flags |= os.O_APPEND
    fd = os.open(sys.argv[1], flags)
    if flags & os.O_APPEND:
        os.write(fd, bytes(4096))
        return
    print(size(fd), flush=True)
    for _ in sys.stdin:
        print(size(fd), flush=True)


main()
