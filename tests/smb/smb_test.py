#!/usr/bin/python3
"""The installation served by Samba to an SMB client, on this host.

smbd listens on 127.0.0.1 on a free port, with a configuration and private,
lock, state, cache, pid and log directories of the test's own, and serves a
fresh sample installation as a share with oplocks and leases off and strict
locking. An SMB client (this file run as "client", on impacket) takes, holds
and gives back byte-range locks and reads and writes bytes on command, while
the kit's programs run on the host's side of the share:

  the client holds a database's write byte: toldb load and check wait, then
  go on; the kit holds it: the client is refused; item lock bytes both ways;
  strict locking refuses the client's read and write of a byte the kit
  holds; a client killed while it holds the write byte frees it; tolstart
  adding a user waits while the client holds the Name file's write byte.

Then the control: the same cases with "posix locking = no", where Samba
keeps its clients' locks to itself; they must fail, or the cases would not
catch lost locking.

Usage: smb_test.py BUILD_DIR. Exit codes: 0 passed (and the control failed),
1 a case failed, 2 Samba or the client could not be set up, 77 no smbd or
impacket here (skipped, and says so).
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

STATUS_NAMES = {0xC0000055: "LOCK_NOT_GRANTED", 0xC0000054: "FILE_LOCK_CONFLICT", 0xC000007E: "RANGE_NOT_LOCKED"}


# ---------------------------------------------------------------------------
# The client: commands on standard input, one answer line each.
#   open PATH | lock OFF LEN | unlock OFF LEN | read OFF LEN | write OFF HEX
def client(port, user, password, share):
    from impacket import smb3structs as s3
    from impacket.smbconnection import SMBConnection, SessionError

    conn = SMBConnection("127.0.0.1", "127.0.0.1", sess_port=port, preferredDialect=s3.SMB2_DIALECT_21)
    conn.login(user, password)
    tid = conn.connectTree(share)
    smb = conn.getSMBServer()
    fid = None

    def lock_request(off, length, flags):
        # impacket's own SMB2 LOCK joins its elements with str(), which on
        # Python 3 sends nonsense: the request is built here.
        el = s3.SMB2_LOCK_ELEMENT()
        el["Offset"] = off
        el["Length"] = length
        el["Flags"] = flags
        req = s3.SMB2Lock()
        req["LockCount"] = 1
        req["LockSequence"] = 0
        req["FileID"] = fid
        req["Locks"] = el.getData()
        packet = smb.SMB_PACKET()
        packet["Command"] = s3.SMB2_LOCK
        packet["TreeID"] = tid
        packet["Data"] = req
        ans = smb.recvSMB(smb.sendSMB(packet))
        return ans["Status"]

    def status(st):
        return "ok" if st == 0 else "refused " + STATUS_NAMES.get(st, hex(st))

    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        try:
            if w[0] == "open":
                fid = conn.openFile(tid, w[1], shareMode=7)
                reply = "ok"
            elif w[0] == "lock":
                reply = status(lock_request(int(w[1]), int(w[2]),
                                            s3.SMB2_LOCKFLAG_EXCLUSIVE_LOCK | s3.SMB2_LOCKFLAG_FAIL_IMMEDIATELY))
            elif w[0] == "unlock":
                reply = status(lock_request(int(w[1]), int(w[2]), s3.SMB2_LOCKFLAG_UNLOCK))
            elif w[0] == "read":
                reply = "ok " + conn.readFile(tid, fid, int(w[1]), int(w[2]), singleCall=True).hex()
            elif w[0] == "write":
                conn.writeFile(tid, fid, bytes.fromhex(w[2]), int(w[1]))
                reply = "ok"
            else:
                reply = "unknown"
        except SessionError as e:
            reply = status(e.getErrorCode())
        print(reply, flush=True)


# ---------------------------------------------------------------------------
# The test.
class Failed(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Samba:
    def __init__(self, top, share_dir, posix_locking):
        self.top = top
        self.port = free_port()
        self.user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        self.password = "tolvane-test"
        for d in ("private", "lock", "state", "cache", "pid", "log", "ncalrpc"):
            os.makedirs(os.path.join(top, d), exist_ok=True)
        self.conf = os.path.join(top, "smb.conf")
        with open(self.conf, "w") as f:
            f.write(f"""[global]
server role = standalone server
smb ports = {self.port}
interfaces = 127.0.0.1
bind interfaces only = yes
disable netbios = yes
private dir = {top}/private
lock directory = {top}/lock
state directory = {top}/state
cache directory = {top}/cache
pid directory = {top}/pid
ncalrpc dir = {top}/ncalrpc
log file = {top}/log/log.%m
log level = 1
passdb backend = tdbsam:{top}/private/passdb.tdb
load printers = no
printcap name = /dev/null
disable spoolss = yes
server min protocol = SMB2_02
kernel oplocks = no
posix locking = {"yes" if posix_locking else "no"}

[tol]
path = {share_dir}
read only = no
force user = {self.user}
oplocks = no
level2 oplocks = no
smb2 leases = no
strict locking = yes
""")
        subprocess.run(["pdbedit", "-s", self.conf, "-a", "-u", self.user, "-t"],
                       input=f"{self.password}\n{self.password}\n", text=True, check=True, capture_output=True)
        # In its own process group (never --no-process-group): smbd signals
        # its whole group when it ends.
        self.proc = subprocess.Popen(["smbd", "--foreground", "-s", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=open(os.path.join(top, "log", "smbd.out"), "w"), stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.1)
        raise Failed("smbd did not start: " + open(os.path.join(top, "log", "smbd.out")).read()[-500:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Client:
    def __init__(self, samba):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "client", str(samba.port), samba.user,
                                      samba.password, "tol"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline().strip()
        if not reply:
            raise Failed(f"the client gave no answer to {line!r}: {self.proc.stderr.read()[-800:]}")
        return reply

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(10)


class Driver:
    """tests/access's driver: an access layer process holding locks on command."""

    def __init__(self, bin_dir, dir_, name):
        self.proc = subprocess.Popen([os.path.join(bin_dir, "access_driver")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.ask(f"file {dir_}/ {name}")
        self.ask("size 400")
        self.ask("o 0")

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def close(self):
        self.ask("c")
        self.proc.stdin.close()
        self.proc.wait(10)


class Cases:
    def __init__(self, build, samba, inst, control):
        self.control = control
        self.bin = os.path.join(build, "bin")
        self.toldb = os.path.join(self.bin, "toldb")
        self.samba = samba
        self.inst = inst
        self.mail = os.path.join(inst, "system", "TOLDATA", "TOLMAIL")
        self.lok = "system\\TOLDATA\\TOLMAIL\\TOLVANE.LOK"
        # TOLVANE.LOK lists HARBOR (entry 0) and TOLNPATH (entry 1): N = 2,
        # shift 2.
        self.n, self.shift = 2, 2
        self.failures = []

    def write_byte(self, k):
        return 4 + 18 * k + 15

    def item_byte(self, k, recno):
        return 4 + 18 * self.n + ((recno << self.shift) | k)

    def expect(self, what, got, want):
        ok = got == want if not callable(want) else want(got)
        # In the control a failed check is what must happen.
        mark = ("ok" if ok else "FAIL") if not self.control else ("held" if ok else "fails, as it must")
        print(f"  {mark}: {what}: {got}")
        if not ok:
            self.failures.append(what)

    def client(self):
        c = Client(self.samba)
        if c.ask("open " + self.lok) != "ok":
            raise Failed("the client cannot open " + self.lok)
        return c

    def start(self, args, **kw):
        return subprocess.Popen(args, stdin=kw.pop("stdin", subprocess.DEVNULL), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, **kw)

    def waits_then_goes_on(self, what, proc, release):
        """proc must still run while the client holds its lock, and end well soon after release()."""
        time.sleep(2)
        waited = proc.poll() is None
        release()
        t = time.time()
        try:
            out, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        self.expect(what + ": waits while the client holds the byte", waited, True)
        self.expect(what + ": goes on after the unlock (exit code)", proc.returncode, 0)
        self.expect(what + ": within 5 s of the unlock", time.time() - t < 5, True)
        return out

    def holding_write_byte(self):
        """A client holding HARBOR's write byte."""
        c = self.client()
        self.expect("client takes the write byte", c.ask(f"lock {self.write_byte(0)} 1"), "ok")
        return c

    def start_input(self, args, text, **kw):
        """A program started with its whole input given (and ended) at once."""
        p = self.start(args, stdin=subprocess.PIPE, **kw)
        p.stdin.write(text)
        p.stdin.close()
        p.stdin = None
        return p

    def start_load(self, userno, id_):
        return self.start_input([self.toldb, "load", os.path.join(self.mail, "HARBOR"), "-"],
                                f'{{"USERNO":{userno},"KIND":"U","DOMAIN":"HARBOR","WORKGROUP":"OFFICE",'
                                f'"ID":"{id_}","MAILID":"{id_}","NAME":"Client {id_}"}}\n')

    def case_client_holds_write_byte(self):
        print("the client holds HARBOR's write byte: toldb load and toldb check wait")
        c = self.holding_write_byte()
        wb = self.write_byte(0)
        self.waits_then_goes_on("load", self.start_load(200, "SMB1"), lambda: self.expect("client unlocks", c.ask(f"unlock {wb} 1"), "ok"))
        self.expect("client takes it again", c.ask(f"lock {wb} 1"), "ok")
        p = self.start([self.toldb, "check", "--wait", "30", os.path.join(self.mail, "HARBOR")])
        self.waits_then_goes_on("check", p, lambda: c.ask(f"unlock {wb} 1"))
        c.close()

    def case_kit_holds_write_byte(self):
        print("the kit holds TOLNPATH's write byte: the client is refused, and by strict locking its read and write")
        d = Driver(self.bin, self.mail, "TOLNPATH")
        c = self.client()
        wb = self.write_byte(1)
        self.expect("kit holds the write byte", d.ask("holdwrite"), "0")
        self.expect("client lock", c.ask(f"lock {wb} 1"), "refused LOCK_NOT_GRANTED")
        self.expect("client read of the byte", c.ask(f"read {wb} 1").split()[0], "refused")
        self.expect("client write of the byte", c.ask(f"write {wb} 00").split()[0], "refused")
        self.expect("client read of a byte nobody holds", c.ask("read 0 2"), "ok 0200")
        self.expect("kit gives it back", d.ask("dropwrite"), "0")
        self.expect("client lock after", c.ask(f"lock {wb} 1"), "ok")
        self.expect("client unlock", c.ask(f"unlock {wb} 1"), "ok")
        c.close()
        d.close()

    def case_item_locks(self):
        print("item lock bytes both ways")
        d = Driver(self.bin, self.mail, "HARBOR")
        c = self.client()
        self.expect("kit locks record 2", d.ask("pos 2") and d.ask("l 0").split()[0], "0")
        self.expect("client lock of record 2's byte", c.ask(f"lock {self.item_byte(0, 2)} 1"), "refused LOCK_NOT_GRANTED")
        self.expect("client lock of TOLNPATH's record 2", c.ask(f"lock {self.item_byte(1, 2)} 1"), "ok")
        self.expect("client lock of record 3's byte", c.ask(f"lock {self.item_byte(0, 3)} 1"), "ok")
        self.expect("kit lock of record 3", d.ask("pos 3") and d.ask("l 0").split()[0], "99")
        self.expect("client gives record 3 back", c.ask(f"unlock {self.item_byte(0, 3)} 1"), "ok")
        self.expect("kit lock of record 3 after", d.ask("l 0").split()[0], "0")
        c.ask(f"unlock {self.item_byte(1, 2)} 1")
        c.close()
        d.close()

    def case_client_killed(self):
        print("a client killed while it holds HARBOR's write byte frees it")
        c = self.holding_write_byte()
        self.waits_then_goes_on("load", self.start_load(201, "SMB2"), c.kill)

    def case_tolstart(self):
        print("tolstart adds a user while the client holds the Name file's write byte")
        c = self.holding_write_byte()
        system = os.path.join(self.inst, "system")
        env = dict(os.environ, TOLVANE_DRIVE_A=os.path.join(self.inst, "diskette"), TOLVANE_DRIVE_C=system)
        # (an empty ID ends the run)
        p = self.start_input([os.path.join(self.bin, "tolstart"), "A:", "C:"], "SMBUSER\nShared User\n\n", cwd=system,
                             env=env)
        self.waits_then_goes_on("tolstart", p, lambda: c.ask(f"unlock {self.write_byte(0)} 1"))
        c.close()
        dump = subprocess.run([self.toldb, "dump", os.path.join(self.mail, "HARBOR")], capture_output=True, text=True).stdout
        self.expect("the user stored", '"ID":"SMBUSER"' in dump, True)

    def run(self):
        for case in (self.case_client_holds_write_byte, self.case_kit_holds_write_byte, self.case_item_locks,
                     self.case_client_killed, self.case_tolstart):
            try:
                case()
            except Failed as e:
                print(f"  FAIL: {e}")
                self.failures.append(str(e))
        for name in ("HARBOR", "TOLNPATH"):
            r = subprocess.run([self.toldb, "check", os.path.join(self.mail, name)], capture_output=True, text=True)
            self.expect(f"check {name}", r.returncode, 0)
        return self.failures


def one_run(build, root, top, posix_locking):
    inst = os.path.join(top, "inst")
    subprocess.run(["bash", os.path.join(root, "sample", "make-installation.sh"), inst], check=True,
                   capture_output=True, env=dict(os.environ, TOLDB=os.path.join(build, "bin", "toldb")))
    samba = Samba(os.path.join(top, "samba"), inst, posix_locking)
    try:
        return Cases(build, samba, inst, not posix_locking).run()
    finally:
        samba.stop()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "client":
        client(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])
        return 0
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    try:
        import impacket  # noqa: F401
    except ImportError:
        print("smb: SKIPPED: python3-impacket is not installed", file=sys.stderr)
        return 77
    if shutil.which("smbd", path=os.environ.get("PATH", "") + ":/usr/sbin") is None:
        print("smb: SKIPPED: smbd is not installed (samba)", file=sys.stderr)
        return 77
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin"
    rc = 0
    for posix_locking in (True, False):
        top = tempfile.mkdtemp(prefix="tol-smb-")
        print("smb: posix locking = " + ("yes" if posix_locking else "no (the control: the cases must fail)"))
        try:
            failures = one_run(build, root, top, posix_locking)
        except (Failed, subprocess.CalledProcessError) as e:
            print(f"smb: could not be set up: {e}", file=sys.stderr)
            return 2
        finally:
            if os.environ.get("SMB_KEEP") != "1":
                shutil.rmtree(top, ignore_errors=True)
        if posix_locking and failures:
            print(f"smb: FAILED: {len(failures)} check(s)")
            rc = 1
        elif not posix_locking:
            if failures:
                print(f"smb: the control failed as it must ({len(failures)} check(s))")
            else:
                print("smb: FAILED: the control passed: the cases do not catch lost locking")
                rc = 1
    if rc == 0:
        print("smb: all cases passed")
    return rc


if __name__ == "__main__":
    sys.exit(main())
