#!/usr/bin/env python3
# The lock file's write byte without the kit: run at once on two PCs, each
# N times takes the write byte of entry 0 (byte 4 + 18 * 0 + 15 of DIR/LOK),
# adds 1 to a counter in DIR/CNT and appends a block to DIR/APP at the size
# it finds then, both files O_DIRECT as the engine's on a share, and gives
# the byte back. Afterwards the counter is 2N and DIR/APP 2N blocks, unless
# the two PCs held the byte at once or a PC read what the other had not yet
# written.
#
# Usage: lock_probe.py DIR N MODE TAG
#   MODE ofd: F_OFD_SETLKW; posix: F_SETLKW; ofdpoll: F_OFD_SETLK tried
#   every 0.5 ms, as the kit polls a byte before it waits
import fcntl, mmap, os, struct, sys, time

d, n, mode, tag = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
lk = os.open(d + "/LOK", os.O_RDWR)
cnt = os.open(d + "/CNT", os.O_RDWR | os.O_DIRECT)
app = os.open(d + "/APP", os.O_RDWR | os.O_DIRECT)
buf = mmap.mmap(-1, 4096)   # O_DIRECT wants an aligned buffer
blk = mmap.mmap(-1, 4096)
ofd = mode != "posix"
SET = fcntl.F_OFD_SETLK if ofd else fcntl.F_SETLK
WAIT = fcntl.F_OFD_SETLKW if ofd else fcntl.F_SETLKW


def flock(t):   # struct flock on x86_64: type, whence, start, len, pid
    return struct.pack("hhqqi4x", t, 0, 19, 1, 0)


errors = 0
for i in range(n):
    while True:
        try:
            if mode == "ofdpoll":
                fcntl.fcntl(lk, SET, flock(fcntl.F_WRLCK))
            else:
                fcntl.fcntl(lk, WAIT, flock(fcntl.F_WRLCK))
            break
        except OSError as e:
            if mode == "ofdpoll" and e.errno in (11, 13):   # EAGAIN, EACCES: held
                time.sleep(0.0005)
                continue
            print(tag, "lock error", e, flush=True)
            errors += 1
            time.sleep(0.01)
    os.preadv(cnt, [buf], 0)
    v = struct.unpack_from("<Q", buf, 0)[0]
    struct.pack_into("<Q", buf, 0, v + 1)
    os.pwritev(cnt, [buf], 0)
    size = os.lseek(app, 0, os.SEEK_END)
    blk[:16] = ("%s%08d\n" % (tag, i)).encode()[:16].ljust(16, b" ")
    os.pwritev(app, [blk], size)
    fcntl.fcntl(lk, SET, flock(fcntl.F_UNLCK))
print(tag, "done, lock errors", errors, flush=True)
