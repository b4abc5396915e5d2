#!/usr/bin/env python3
"""The soak: rounds of the kit's programs at once on one installation.

Each round starts K processes together on one installation (the sample's,
made by sample/make-installation.sh): tolstart runs that are offered some of
the same IDs, `toldb load` of users into the Name file beside them, `toldb
delete`, `toldb update` and `toldb backup`. In a fraction of the rounds one
process is stopped at a random moment (SIGKILL mostly, SIGTERM or SIGINT
sometimes). The I/O mode changes from round to round (TOLVANE_IO=mmap, pread,
coherent in turn; with --client, as the mount chooses). Once all processes
are gone the round is judged:

  - the lock file's counts are back to 0; counts that killed processes left
    are cleared with `toldb lock-clear --no-dos` (and must read 0 after);
  - `toldb check` of both databases; damage that `toldb reindex` repairs is
    a repair (after a kill; without one it is an anomaly), and check must
    then say sound; the add journal a killed tolstart left is settled by a
    tolstart run that adds nobody;
  - every user number unique in the Name file, every ID unique in its
    domain and workgroup, each user's Name record paired with exactly one
    Pathway record of its data directory and back;
  - every user a tolstart run stored is in that run's TOLSTDRV.BAT (a run
    that was stopped by a signal may leave users stored without batch lines:
    counted, not an anomaly), no ID listed twice or by a run that was not
    offered it, every batch file whole; the loads', deletes' and updates'
    records as their exit codes say; each backup's copy sound and paired;
  - in a round without a stop signal, every process ends as it should.

A round that breaks any of these is an anomaly: its installation (with a
copy of the databases as the round found them, each process's input, output
and exit code, and the round's report) is kept under OUT/anomalies/, and the
next round gets a fresh installation. At the end a table (rounds, processes,
kills by signal, repairs, anomalies by kind, per I/O mode) goes to standard
output and to OUT/soak.md; OUT/rounds.jsonl holds one line per round.

Usage (python3, standard library only):

  tests/soak/soak.py --build build --seconds 600 --out /tmp/soak
  tests/soak/soak.py --build build --rounds 200 --seed 7 --out /tmp/soak

Across clients of one network share, the installation's directory as each
client sees it, each with an optional command prefix that its processes
are started through (split as a shell splits words):

  soak.py --build B --seconds S --out OUT \\
      --client '/mnt/a/soak=nsenter -t 1234 -n -u' \\
      --client '/mnt/b/soak=nsenter -t 5678 -n -u'

Each process of a round runs through one client, chosen at random; the
checks after the round go through the clients in turn.

--seed makes a run's choices repeatable: each round's (its processes, their
IDs and records, the victim and its signal) come from the seed and the
round number, so `--seed S --first-round N --rounds 1` makes round N's
choices again; the records a delete or an update picks depend on what the
installation holds, and the moments on the host's timing. --resume goes on
with an OUT that holds rounds of an earlier run (the table counts them all).

Exit codes: 0 no anomaly, 1 anomalies (the table names them), 2 a setup
failure (bad options, missing programs, an installation that cannot be made).
"""

import argparse
import collections
import json
import os
import random
import re
import shlex
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

DOMAIN = "HARBOR"
WORKGROUP = "OFFICE"  # the sample MAIL.BOX's: tolstart's users
LOADED = "LOADED"  # the workgroup of the users the loads store
DBS = ("HARBOR", "TOLNPATH")
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")
KINDS = ("tolstart", "load", "delete", "update", "backup", "check")
SIGNALS = {signal.SIGKILL: "SIGKILL", signal.SIGTERM: "SIGTERM", signal.SIGINT: "SIGINT", signal.SIGHUP: "SIGHUP",
           signal.SIGQUIT: "SIGQUIT"}
SIGNAL_WEIGHTS = {signal.SIGKILL: 70, signal.SIGTERM: 12, signal.SIGINT: 12, signal.SIGHUP: 3, signal.SIGQUIT: 3}
# A fresh installation once the user numbers (16-bit) or the records grow this far.
MAX_USERNO = 30000
MAX_RECORDS = 4000


class SetupError(Exception):
    pass


# ---------------------------------------------------------------------------
# Clients: one installation, a view of it for each.


class Client:
    def __init__(self, index, directory, prefix):
        self.index = index
        self.dir = os.path.abspath(directory)
        self.prefix = prefix
        self.generation = 0

    def inst(self):
        return os.path.join(self.dir, "gen-%04d" % self.generation)

    def mail(self):
        return os.path.join(self.inst(), "system", "TOLDATA", "TOLMAIL")

    def db(self, name):
        return os.path.join(self.mail(), name)


def parse_client(text, index):
    directory, _, prefix = text.partition("=")
    if not directory:
        raise SetupError("--client wants DIR or DIR=PREFIX, not '%s'" % text)
    return Client(index, directory, shlex.split(prefix))


# ---------------------------------------------------------------------------
# Running the kit's programs.


def child_env(mode, extra=()):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOLVANE_")}
    if mode != "auto":
        env["TOLVANE_IO"] = mode
    env.update(extra)
    return env


class Tools:
    """The built programs, run through a client's prefix."""

    def __init__(self, build):
        self.bin = os.path.join(os.path.abspath(build), "bin")
        for p in ("tolstart", "toldb"):
            if not os.access(os.path.join(self.bin, p), os.X_OK):
                raise SetupError("%s/%s is missing: build the kit first (--build names the build directory)" % (self.bin, p))
        self.toldb = os.path.join(self.bin, "toldb")
        self.tolstart = os.path.join(self.bin, "tolstart")

    def run(self, client, args, mode, timeout=300, program=None, **kw):
        """Runs toldb ARGS (or PROGRAM ARGS) to its end: (exit code, out, err)."""
        cmd = client.prefix + [program or self.toldb] + args
        try:
            # In a session of its own: a Ctrl-C meant for the soak ends the
            # soak after the round, never a check in the middle.
            p = subprocess.run(cmd, env=kw.pop("env", child_env(mode)), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=timeout, start_new_session=True, **kw)
        except subprocess.TimeoutExpired as e:
            return -999, (e.stdout or b"").decode("utf-8", "replace"), "timed out after %d s" % timeout
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

        rc, _, _ = self.run(Client(0, "/", []), ["lock-clear", "--help"], "auto", timeout=30)
        if rc != 0:
            raise SetupError("%s has no lock-clear, which clears the counts killed processes leave" % self.toldb)


# ---------------------------------------------------------------------------
# What the installation holds.


def parse_lock_status(text):
    """attach count, {db: open count}, [held bytes] from `toldb lock-status`."""
    attach, opens, held = None, {}, []
    for line in text.splitlines():
        if line.startswith("attach count:"):
            attach = int(line.split(":")[1])
        elif line.startswith("live attachers:") and not line.startswith("live attachers: 0"):
            held.append(line.strip())
        elif ": open count " in line:
            name, rest = line.split(": open count ", 1)
            opens[name] = int(rest.split(",")[0])
            for what in ("exclusive", "write"):
                if ("%s held" % what) in rest or ("%s free" % what) not in rest:
                    held.append("%s %s" % (name, what))
            live = re.search(r"live openers (\d+)", rest)
            if live and live.group(1) != "0":
                held.append("%s %s" % (name, rest[live.start():]))
    return attach, opens, held


def read_journal(path):
    """(user number, workgroup, ID) of an add under way in DOMAIN.ADD, else None."""
    j = read_journal_state(path)
    return j[1:] if j and j[0] == "A" else None


# The toldb subcommand a toolkit write under way in the journal names.
TOOL_WRITES = {"L": "load", "D": "delete", "U": "update"}


def read_journal_state(path):
    """What DOMAIN.ADD holds under way: ("A", user number, workgroup, ID) for
    a tolstart add, ("T", subcommand letter) for a toldb write, else None."""
    try:
        with open(path, "rb") as f:
            b = f.read(32)
    except OSError:
        return None
    if len(b) < 32 or b[0] == 0:
        return None
    if b[0:1] == b"T":
        return "T", chr(b[1])
    z = lambda s: s.split(b"\0")[0].decode("latin-1")
    return "A", struct.unpack("<h", b[2:4])[0], z(b[4:14]), z(b[14:24])


def dump(tools, client, db, mode):
    rc, out, err = tools.run(client, ["dump", db], mode)
    if rc != 0:
        return None, "dump %s: exit %d: %s" % (db, rc, err.strip()[-300:])
    rows = []
    for line in out.splitlines():
        try:
            rows.append(json.loads(line))
        except ValueError:
            return None, "dump %s: a line that is no JSON: %r" % (db, line[:200])
    return rows, None


def pairing_problems(names, paths, pending):
    """The unique-number, unique-ID and pairing invariants; `pending`: a
    user number an add journal holds under way (its Pathway record may be
    missing until the add is settled)."""
    found = []
    numbers = collections.Counter(r["USERNO"] for r in names)
    for n, c in sorted(numbers.items()):
        if c > 1:
            found.append(("user number stored twice", "user number %d stored %d times" % (n, c)))
    ids = collections.Counter((r["DOMAIN"], r["WORKGROUP"], r["ID"]) for r in names)
    for k, c in sorted(ids.items()):
        if c > 1:
            found.append(("ID stored twice", "ID %s/%s/%s stored %d times" % (k + (c,))))
    by_number = collections.defaultdict(list)
    for p in paths:
        by_number[p["USERNO"]].append(p["DATADIR"])
    users = {}
    for r in names:
        if r["WORKGROUP"] == LOADED:
            continue
        users[r["USERNO"]] = r
        want = "TOLDATA\\" + r["ID"]
        got = by_number.get(r["USERNO"], [])
        if got != [want] and not (got == [] and r["USERNO"] == pending):
            found.append(("Name record without its Pathway record",
                          "user %d (%s): Pathway records %s" % (r["USERNO"], r["ID"], got)))
    for n, dirs in sorted(by_number.items()):
        if n not in users:
            found.append(("Pathway record without its Name record", "Pathway record(s) %s of user %d" % (dirs, n)))
    return found


def batch_ids(path):
    """The IDs TOLSTDRV.BAT makes directories for, and whether it is whole."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None, True
    whole = data.endswith(b"%1:install3 %1 %2 %3 G\r\n\x1a")
    ids = [l[len(b"md TOLDATA\\"):].decode("latin-1") for l in data.split(b"\r\n") if l.startswith(b"md TOLDATA\\")]
    return ids, whole


# ---------------------------------------------------------------------------
# One round.


def b36(n, width):
    digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    s = ""
    for _ in range(width):
        s = digits[n % 36] + s
        n //= 36
    return s


class Job:
    def __init__(self, kind, tag, client, args, program, stdin, env_extra=()):
        self.kind, self.tag, self.client = kind, tag, client
        self.args, self.program, self.stdin = args, program, stdin
        self.env_extra = dict(env_extra)
        self.proc = None
        self.rc = None
        self.signal = None  # the stop signal sent while it ran
        self.signal_at = None
        self.started = self.ended = 0.0
        # What it was asked to do.
        self.ids = []  # tolstart: the IDs offered
        self.records = []  # load: (number, ID)
        self.target = None  # delete, update: (workgroup, ID); update: new NAME
        self.expect_missing = False


class Soak:
    def __init__(self, opts, tools, clients, out):
        self.o, self.tools, self.clients, self.out = opts, tools, clients, out
        self.work = os.path.join(out, "work")
        self.template = os.path.join(out, "template")
        self.durations = collections.defaultdict(list)
        self.generation = 0
        self.fresh = True
        self.kept = collections.Counter()
        self.stopping = False

    # --- installations

    def make_template(self):
        if os.path.isdir(self.template):
            shutil.rmtree(self.template)
        os.makedirs(self.out, exist_ok=True)
        env = dict(os.environ, TOLDB=self.tools.toldb)
        p = subprocess.run(["bash", os.path.join(ROOT, "sample", "make-installation.sh"), self.template],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if p.returncode != 0:
            raise SetupError("sample/make-installation.sh failed: " + p.stdout.decode("utf-8", "replace"))

    def new_installation(self):
        """A copy of the template in the clients' directory, made through
        the first client's view."""
        c = self.clients[0]
        os.makedirs(c.dir, exist_ok=True)
        # A new directory each time: a share may hold on to the old one's
        # files for a while.
        old = c.inst()
        self.generation += 1
        for client in self.clients:
            client.generation = self.generation
        if os.path.exists(old):
            shutil.rmtree(old, ignore_errors=True)
        if os.path.exists(c.inst()):
            shutil.rmtree(c.inst())
        shutil.copytree(self.template, c.inst(), symlinks=True)
        for other in self.clients[1:]:
            deadline = time.time() + 30
            while not os.path.exists(os.path.join(other.mail(), "TOLVANE.LOK")):
                if time.time() > deadline:
                    raise SetupError("the installation made in %s is not seen in %s" % (c.inst(), other.inst()))
                time.sleep(0.1)
        self.id_counter = 0
        self.fresh = False

    # --- the jobs of a round

    def plan(self, rnd, rng, mode, names):
        o = self.o
        rundir = os.path.join(self.work, "round")
        if os.path.exists(rundir):
            shutil.rmtree(rundir)
        os.makedirs(rundir)
        kinds = ["tolstart", "tolstart"] + [rng.choice(["tolstart", "load", "load", "delete", "update", "backup", "check"])
                                            for _ in range(max(0, o.procs - 2))]
        rng.shuffle(kinds)
        max_no = max([r["USERNO"] for r in names] + [99])
        loaded = [r for r in names if r["WORKGROUP"] == LOADED]
        users = [r for r in names if r["WORKGROUP"] != LOADED]
        office = [r for r in users if r["WORKGROUP"] == WORKGROUP]
        taken = set()  # records a delete or an update of this round has chosen
        # IDs several runs are offered this round.
        shared = [self.next_id("S") for _ in range(rng.randint(2, 6))]
        starts = sum(1 for k in kinds if k == "tolstart")
        load_base = max_no + starts * (o.users + len(shared)) + 10
        jobs = []
        for i, kind in enumerate(kinds):
            client = rng.choice(self.clients)
            tag = "%d-%s" % (i, kind)
            d = os.path.join(rundir, tag)
            os.makedirs(d)
            if kind == "tolstart":
                ids = [self.next_id("T") for _ in range(rng.randint(1, o.users))]
                ids += rng.sample(shared, rng.randint(1, len(shared)))
                if office and rng.random() < 0.5:
                    ids.append(rng.choice(office)["ID"])  # in use already: asked again
                rng.shuffle(ids)
                # The name holds a space: when the ID is refused as in use,
                # the name read as the next ID is refused too, and the line
                # after it is the next ID.
                text = "".join("%s\nUser %s\n" % (x, x) for x in ids) + "\n"
                with open(os.path.join(d, "input"), "w") as f:
                    f.write(text)
                env = {"TOLVANE_DRIVE_A": os.path.join(client.inst(), "diskette"),
                       "TOLVANE_DRIVE_C": os.path.join(client.inst(), "system")}
                j = Job(kind, tag, client, ["A:", "C:"], self.tools.tolstart, os.path.join(d, "input"), env)
                j.ids = ids
            elif kind == "load":
                n = rng.randint(5, 80)
                base = load_base + rng.randint(0, 40)
                load_base = base + n + 1
                recs = [(base + k, self.next_id("L")) for k in range(n)]
                with open(os.path.join(d, "records.jsonl"), "w") as f:
                    for no, x in recs:
                        f.write(json.dumps({"USERNO": no, "KIND": "U", "STATE": "z", "DOMAIN": DOMAIN,
                                            "WORKGROUP": LOADED, "ID": x, "MAILID": x, "NAME": "Loaded " + x,
                                            "RIGHTS": [1] * 7, "ACTIVE": 1, "INBOX": 1}) + "\n")
                # --unique 0: a number a tolstart run took meanwhile is refused.
                j = Job(kind, tag, client, ["load", "-q", "--unique", "0", client.db("HARBOR"),
                                            os.path.join(d, "records.jsonl")], None, None)
                j.records = recs
            elif kind in ("delete", "update"):
                pool = [r for r in (loaded if kind == "delete" else loaded + users)
                        if (r["WORKGROUP"], r["ID"]) not in taken]
                if pool and rng.random() < 0.85:
                    r = rng.choice(pool)
                    target = (r["WORKGROUP"], r["ID"])
                    taken.add(target)
                    missing = False
                else:
                    target, missing = (LOADED, self.next_id("X")), True
                key = ["--key", "3", DOMAIN, target[0], target[1]]
                if kind == "delete":
                    j = Job(kind, tag, client, ["delete", client.db("HARBOR")] + key, None, None)
                    j.target = target
                else:
                    new = "Updated r%d" % rnd
                    j = Job(kind, tag, client, ["update", client.db("HARBOR")] + key +
                            ["NAME=" + new, "DEPT=Soak %d" % rnd], None, None)
                    j.target = target + (new,)
                j.expect_missing = missing
            elif kind == "backup":
                j = Job(kind, tag, client, ["backup", "-q", client.mail(), os.path.join(d, "copy")], None, None)
            else:  # check, which holds the write byte while the others wait
                j = Job(kind, tag, client, ["check", "-q", client.db(rng.choice(DBS))], None, None)
            j.dir = d
            jobs.append(j)
        # The stop signal, at a random moment of the victim's run.
        kill = None
        if rng.random() < o.kill_fraction:
            victim = rng.choice(jobs)
            sig = rng.choices(list(SIGNAL_WEIGHTS), list(SIGNAL_WEIGHTS.values()))[0]
            past = self.durations[victim.kind]
            typical = statistics.median(past[-50:]) if past else 0.05
            kill = (victim, sig, rng.uniform(0, 0.7 * typical))
        return jobs, kill

    def next_id(self, letter):
        # Up to 8 characters: the letter, the generation's counter.
        self.id_counter += 1
        return letter + b36(self.id_counter, 6)

    # --- running them

    def run_jobs(self, jobs, kill, mode):
        t0 = time.monotonic()
        for j in jobs:
            cmd = j.client.prefix + [j.program or self.tools.toldb] + j.args
            stdin = open(j.stdin, "rb") if j.stdin else subprocess.DEVNULL
            j.out = open(os.path.join(j.dir, "out"), "wb")
            j.err = open(os.path.join(j.dir, "err"), "wb")
            with open(os.path.join(j.dir, "command"), "w") as f:
                f.write(" ".join(shlex.quote(a) for a in cmd) + "\n")
            j.proc = subprocess.Popen(cmd, cwd=j.dir, stdin=stdin, stdout=j.out, stderr=j.err,
                                      env=child_env(mode, j.env_extra), start_new_session=True)
            j.started = time.monotonic()
            if j.stdin:
                stdin.close()
        hung = []
        deadline = t0 + self.o.round_timeout
        while True:
            alive = [j for j in jobs if j.rc is None]
            for j in alive:
                rc = j.proc.poll()
                if rc is not None:
                    j.rc, j.ended = rc, time.monotonic()
            if kill and kill[0].rc is None and kill[0].signal is None and time.monotonic() - kill[0].started >= kill[2]:
                victim, sig, _ = kill
                if victim.proc.poll() is None:
                    try:
                        os.killpg(victim.proc.pid, sig)
                        victim.signal, victim.signal_at = sig, time.monotonic() - victim.started
                    except ProcessLookupError:
                        pass
            if all(j.rc is not None for j in jobs):
                break
            if time.monotonic() > deadline or self.stopping:
                for j in jobs:
                    if j.rc is None:
                        if not self.stopping:
                            hung.append(j)
                        try:
                            os.killpg(j.proc.pid, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                        j.rc = j.proc.wait()
                break
            time.sleep(0.002)
        for j in jobs:
            j.out.close()
            j.err.close()
            with open(os.path.join(j.dir, "exit"), "w") as f:
                f.write("%d%s\n" % (j.rc, " (sent %s after %.3f s)" % (SIGNALS[j.signal], j.signal_at) if j.signal else ""))
            if j.signal is None and j.rc is not None and j.rc >= 0:
                self.durations[j.kind].append(j.ended - j.started)
        return hung

    # --- judging a round

    def clear_counts(self, client, mode):
        """Gives back the counts that killed processes left in the lock
        file: None, or what went wrong."""
        rc, out, err = self.tools.run(client, ["lock-clear", "--no-dos", client.mail()], mode)
        return None if rc == 0 else "toldb lock-clear: exit %d: %s" % (rc, (out + err).strip()[-300:])

    def judge(self, rnd, jobs, kill, hung, mode, before):
        """(anomalies [(kind, detail)], events Counter)."""
        A, E = [], collections.Counter()
        c = self.clients[rnd % len(self.clients)]
        sigkilled = sum(1 for j in jobs if j.signal == signal.SIGKILL)
        stopped = [j for j in jobs if j.signal is not None]
        for j in hung:
            A.append(("hang", "%s still running after %d s" % (j.tag, self.o.round_timeout)))
        # The lock file's counts.
        rc, out, err = self.tools.run(c, ["lock-status", c.mail()], mode)
        attach, opens, held = parse_lock_status(out)
        if rc != 0 or attach is None:
            A.append(("lock-status failed", "exit %d: %s" % (rc, (out + err).strip()[-300:])))
            return A, E
        if held:
            A.append(("lock byte or live slot held with no process running", ", ".join(held)))
        stale = attach != 0 or any(v != 0 for v in opens.values())
        if stale:
            counts = "attach count %d, open counts %s" % (attach, opens)
            if sigkilled == 0:
                A.append(("counts left with no SIGKILL", counts + "; stopped: " +
                          (", ".join("%s by %s" % (j.tag, SIGNALS[j.signal]) for j in stopped) or "none")))
            elif attach > sigkilled or any(v > sigkilled for v in opens.values()):
                A.append(("more counts left than processes killed", "%s, %d killed" % (counts, sigkilled)))
            E["stale counts cleared"] += 1
            why = self.clear_counts(c, mode)
            if why:
                A.append(("stale counts not cleared", why))
            rc, out, err = self.tools.run(c, ["lock-status", c.mail()], mode)
            attach, opens, held = parse_lock_status(out)
            if attach != 0 or any(v != 0 for v in opens.values()):
                A.append(("counts not 0 after clearing", out.strip()))
                return A, E
        # check, and reindex where it repairs.
        for db in DBS:
            rc, out, err = self.tools.run(c, ["check", "-q", "--wait", "30", c.db(db)], mode)
            if rc == 0:
                continue
            tail = (out + err).strip().splitlines()[-3:]
            if rc == 1 and out.strip() and "toldb reindex" in out.strip().splitlines()[-1]:
                if not stopped:
                    A.append(("damage without a stop signal", "%s: %s" % (db, " | ".join(tail))))
                rc2, out2, err2 = self.tools.run(c, ["reindex", "-q", c.db(db)], mode)
                rc3, out3, _ = self.tools.run(c, ["check", "-q", c.db(db)], mode)
                if rc2 == 0 and rc3 == 0:
                    E["repairs"] += 1
                else:
                    A.append(("damage reindex did not repair", "%s: reindex exit %d (%s), then check exit %d: %s"
                              % (db, rc2, (out2 + err2).strip()[-200:], rc3, out3.strip()[-300:])))
            else:
                A.append(("damage reindex does not repair" if rc == 1 else "check failed",
                          "%s: exit %d: %s" % (db, rc, " | ".join(tail))))
        # A killed run's add is settled by the next tolstart's open; so is the
        # mark of a toldb write that was stopped or failed part way (the next
        # tolstart checks the databases before it trusts them).
        journal = os.path.join(c.mail(), DOMAIN + ".ADD")
        state = read_journal_state(journal)
        pending = read_journal(journal)
        if state and state[0] == "T":
            sub = TOOL_WRITES.get(state[1], "?")
            if not any(j.kind == sub and (j.signal is not None or j.rc != 0) for j in jobs):
                A.append(("add journal left under way with no toldb write stopped", "toldb %s" % sub))
        elif state:
            if not any(j.kind == "tolstart" for j in stopped):
                A.append(("add journal left under way with no run stopped", "user %d, %s/%s" % pending))
        if state:
            d = os.path.join(self.work, "round", "settle")
            os.makedirs(d, exist_ok=True)
            env = child_env(mode, {"TOLVANE_DRIVE_A": os.path.join(c.inst(), "diskette"),
                                   "TOLVANE_DRIVE_C": os.path.join(c.inst(), "system")})
            rc, out, err = self.tools.run(c, ["A:", "C:"], mode, program=self.tools.tolstart, input=b"\n",
                                          env=env, cwd=d)
            with open(os.path.join(d, "report"), "w") as f:
                f.write("exit %d\n--- out\n%s\n--- err\n%s\n" % (rc, out, err))
            E["stopped adds settled"] += 1
            if rc != 1 or read_journal_state(journal):
                A.append(("stopped add not settled", "tolstart exit %d: %s" % (rc, (out + err).strip()[-300:])))
        # The records.
        names, why = dump(self.tools, c, c.db("HARBOR"), mode)
        paths, why2 = dump(self.tools, c, c.db("TOLNPATH"), mode)
        if why or why2:
            A.append(("dump failed", why or why2))
            return A, E
        A += pairing_problems(names, paths, pending[0] if pending and read_journal(journal) else None)
        A += self.judge_jobs(jobs, stopped, names, before)
        return A, E

    def judge_jobs(self, jobs, stopped, names, before):
        A = []
        now = {(r["WORKGROUP"], r["ID"]): r for r in names}
        was = {(r["WORKGROUP"], r["ID"]): r for r in before}
        by_key = collections.defaultdict(list)
        for r in names:
            by_key[(r["WORKGROUP"], r["ID"])].append(r)
        quiet = not stopped  # a round without a stop signal: every process ends as it should
        deleted = set()
        for j in jobs:
            err = open(os.path.join(j.dir, "err"), "rb").read().decode("utf-8", "replace")
            out = open(os.path.join(j.dir, "out"), "rb").read().decode("utf-8", "replace")
            last = (err.strip().splitlines() or [""])[-1][:300]
            # Whatever the round: a crash, or a sanitizer's report (a
            # sanitizer build), is never what a stop signal excuses.
            if j.rc is not None and j.rc < 0 and -j.rc != (j.signal or 0):
                A.append(("process died of a signal nobody sent", "%s: signal %d: %s" % (j.tag, -j.rc, last)))
            for mark in SANITIZER_MARKS:
                if mark in err:
                    A.append(("sanitizer report", "%s: %s" % (j.tag, err[err.index(mark):][:300])))
                    break
            if j.kind == "tolstart":
                ok = j.rc == 0 and "Unable to" not in out and "needs repair" not in out
                if quiet and not ok:
                    A.append(("tolstart failed", "%s: exit %d: %s" % (j.tag, j.rc, (out[-200:] + err[-200:]).strip())))
            elif j.kind == "load":
                if j.rc == 0:
                    for no, x in j.records:
                        r = now.get((LOADED, x))
                        if r is None or r["USERNO"] != no:
                            A.append(("loaded record lost", "%s: user %d %s" % (j.tag, no, x)))
                elif not (j.rc == 1 and "(--unique)" in err) and quiet:
                    A.append(("load failed", "%s: exit %d: %s" % (j.tag, j.rc, last)))
            elif j.kind in ("delete", "update"):
                key = j.target[:2]
                if j.expect_missing:
                    if j.rc != 1 and j.signal is None:
                        A.append((j.kind + " of a missing record", "%s: exit %d: %s" % (j.tag, j.rc, last)))
                elif j.rc == 0:
                    if j.kind == "delete":
                        deleted.add(key)
                        if key in now:
                            A.append(("deleted record still there", "%s: %s/%s" % ((j.tag,) + key)))
                    elif key in now and now[key]["NAME"] != j.target[2]:
                        A.append(("update lost", "%s: %s/%s has NAME %r" % ((j.tag,) + key + (now[key]["NAME"],))))
                    elif key not in now:
                        A.append(("updated record lost", "%s: %s/%s" % ((j.tag,) + key)))
                else:
                    if j.kind == "delete" and j.signal is not None:
                        deleted.add(key)  # may or may not have gone
                    if quiet:
                        A.append((j.kind + " failed", "%s: exit %d: %s" % (j.tag, j.rc, last)))
            elif j.kind == "backup":
                if j.rc == 0:
                    A += self.judge_copy(j)
                elif quiet:
                    A.append(("backup failed", "%s: exit %d: %s" % (j.tag, j.rc, last)))
            elif j.kind == "check" and j.rc != 0 and quiet:
                A.append(("check beside the others not sound", "%s: exit %d: %s" % (j.tag, j.rc, out.strip()[-300:])))
        # Nothing that was there is gone, but what a delete removed.
        for key in was:
            if key not in now and key not in deleted:
                A.append(("record lost", "%s/%s (user %d)" % (key + (was[key]["USERNO"],))))
        # The users tolstart stored and the batch files.
        runs = [j for j in jobs if j.kind == "tolstart"]
        offered = collections.defaultdict(list)
        for j in runs:
            for x in j.ids:
                offered[x].append(j)
        listed = collections.defaultdict(list)
        for j in runs:
            ids, whole = batch_ids(os.path.join(j.dir, "TOLSTDRV.BAT"))
            if ids is None:
                if j.rc == 0:
                    A.append(("tolstart ended 0 without TOLSTDRV.BAT", j.tag))
                continue
            if not whole:
                A.append(("TOLSTDRV.BAT cut short", "%s (%s)" % (j.tag, "exit %d" % j.rc)))
            for x in ids:
                listed[x].append(j)
                if j not in offered.get(x, []):
                    A.append(("batch line of an ID the run was not offered", "%s: %s" % (j.tag, x)))
        for x, js in listed.items():
            if len(js) > 1:
                A.append(("ID listed by two runs", "%s: %s" % (x, ", ".join(j.tag for j in js))))
            if (WORKGROUP, x) not in now or (WORKGROUP, x) in was:
                A.append(("batch line of a user not stored", "%s: %s" % (js[0].tag, x)))
        self.stored_unlisted = 0
        for key, r in now.items():
            if key in was or key[0] == LOADED:
                if key[0] == LOADED and key not in was and not any(
                        (r["USERNO"], key[1]) in j.records for j in jobs if j.kind == "load"):
                    A.append(("record stored that no process wrote", "%s/%s (user %d)" % (key + (r["USERNO"],))))
                continue
            x = key[1]
            if x not in offered:
                A.append(("record stored that no process wrote", "%s/%s (user %d)" % (key + (r["USERNO"],))))
            elif x not in listed:
                if any(j.signal is not None for j in offered[x]):
                    self.stored_unlisted += 1
                else:
                    A.append(("user stored without its batch line", "%s (user %d), offered to %s" %
                              (x, r["USERNO"], ", ".join(j.tag for j in offered[x]))))
        if quiet:
            for x in offered:
                if (WORKGROUP, x) not in was and (WORKGROUP, x) not in now:
                    A.append(("offered ID stored by no run", x))
        return A

    def judge_copy(self, j):
        copy = os.path.join(j.dir, "copy")
        A = []
        here = Client(0, "/", [])
        for db in DBS:
            rc, out, _ = self.tools.run(here, ["check", "-q", os.path.join(copy, db)], "auto")
            if rc != 0:
                A.append(("backup copy not sound", "%s: %s: %s" % (j.tag, db, out.strip()[-200:])))
        names, why = dump(self.tools, here, os.path.join(copy, "HARBOR"), "auto")
        paths, why2 = dump(self.tools, here, os.path.join(copy, "TOLNPATH"), "auto")
        if why or why2:
            return A + [("backup copy unreadable", why or why2)]
        pending = read_journal(os.path.join(copy, DOMAIN + ".ADD"))
        for kind, detail in pairing_problems(names, paths, pending[0] if pending else None):
            A.append(("backup copy: " + kind, "%s: %s" % (j.tag, detail)))
        return A

    # --- keeping an anomalous round

    def keep(self, rnd, mode, jobs, kill, anomalies, before_dir):
        kinds = sorted(set(k for k, _ in anomalies))
        if self.o.keep is not None and all(self.kept[k] >= self.o.keep for k in kinds):
            return None
        for k in kinds:
            self.kept[k] += 1
        dest = os.path.join(self.out, "anomalies", "round-%06d" % rnd)
        if os.path.exists(dest):
            shutil.rmtree(dest)
        os.makedirs(dest)
        shutil.copytree(self.clients[0].inst(), os.path.join(dest, "installation"), symlinks=True)
        shutil.move(before_dir, os.path.join(dest, "mail-before-round"))
        shutil.copytree(os.path.join(self.work, "round"), os.path.join(dest, "processes"), symlinks=True)
        with open(os.path.join(dest, "report.txt"), "w") as f:
            f.write("round %d, seed %s, I/O mode %s, generation %d\n" % (rnd, self.o.seed, mode, self.generation))
            f.write("its choices again: --seed %s --first-round %d --rounds 1; mail-before-round/ holds the "
                    "databases as the round found them\n" % (self.o.seed, rnd))
            for j in jobs:
                f.write("%s via client %d (%s): exit %s%s\n" % (
                    j.tag, j.client.index, j.client.dir, j.rc,
                    ", sent %s after %.3f s" % (SIGNALS[j.signal], j.signal_at) if j.signal else ""))
            if kill and kill[0].signal is None:
                f.write("planned %s of %s after %.3f s came too late (it had ended)\n" % (SIGNALS[kill[1]], kill[0].tag, kill[2]))
            f.write("anomalies:\n")
            for k, d in anomalies:
                f.write("  %s: %s\n" % (k, d))
        return dest

    # --- the run

    def round(self, rnd):
        rng = random.Random("%s/%d" % (self.o.seed, rnd))
        mode = self.o.modes[rnd % len(self.o.modes)]
        if self.fresh:
            self.new_installation()
        c = self.clients[rnd % len(self.clients)]
        before, why = dump(self.tools, c, c.db("HARBOR"), mode)
        if why:
            raise SetupError("the installation cannot be read at the start of round %d: %s" % (rnd, why))
        before_dir = os.path.join(self.work, "before")
        if os.path.exists(before_dir):
            shutil.rmtree(before_dir)
        shutil.copytree(self.clients[0].mail(), before_dir, symlinks=True)
        jobs, kill = self.plan(rnd, rng, mode, before)
        t0 = time.monotonic()
        hung = self.run_jobs(jobs, kill, mode)
        if self.stopping and not hung:
            return None
        anomalies, events = self.judge(rnd, jobs, kill, hung, mode, before)
        events["users stored without batch line (run stopped)"] += getattr(self, "stored_unlisted", 0)
        if kill and kill[0].signal is None:
            events["stop signals that came after the end"] += 1
        self.stored_unlisted = 0
        kept = None
        if anomalies:
            kept = self.keep(rnd, mode, jobs, kill, anomalies, before_dir)
            self.fresh = True
        else:
            names, _ = dump(self.tools, c, c.db("HARBOR"), mode)
            if names is None or len(names) > MAX_RECORDS or max([r["USERNO"] for r in names] + [0]) > MAX_USERNO:
                self.fresh = True
        return {
            "round": rnd, "seed": self.o.seed, "mode": mode, "generation": self.generation,
            "seconds": round(time.monotonic() - t0, 3),
            "processes": [{"kind": j.kind, "client": j.client.index, "exit": j.rc,
                           "signal": SIGNALS[j.signal] if j.signal else None} for j in jobs],
            "kills": [SIGNALS[j.signal] for j in jobs if j.signal],
            "events": dict(events), "anomalies": [{"kind": k, "detail": d} for k, d in anomalies],
            "kept": kept,
        }


# ---------------------------------------------------------------------------
# The table.


def table(records):
    modes = sorted(set(r["mode"] for r in records))
    cols = modes + ["all"]
    def rows_of(m):
        return [r for r in records if m == "all" or r["mode"] == m]
    def count(m, f):
        return sum(f(r) for r in rows_of(m))
    lines = []
    def row(label, f):
        lines.append("| %s | %s |" % (label, " | ".join(str(count(m, f)) for m in cols)))
    lines.append("| | %s |" % " | ".join(cols))
    lines.append("|---|%s|" % "|".join("---:" for _ in cols))
    row("rounds", lambda r: 1)
    row("processes", lambda r: len(r["processes"]))
    for kind in KINDS:
        row("processes: %s" % kind, lambda r, k=kind: sum(1 for p in r["processes"] if p["kind"] == k))
    for s in SIGNALS.values():
        row("kills by %s" % s, lambda r, s=s: r["kills"].count(s))
    events = sorted(set(e for r in records for e in r["events"]))
    for e in events:
        row(e, lambda r, e=e: r["events"].get(e, 0))
    row("rounds with anomalies", lambda r: 1 if r["anomalies"] else 0)
    kinds = sorted(set(a["kind"] for r in records for a in r["anomalies"]))
    for k in kinds:
        row("anomaly: %s" % k, lambda r, k=k: sum(1 for a in r["anomalies"] if a["kind"] == k))
    if not kinds:
        lines.append("| anomalies | %s |" % " | ".join("0" for _ in cols))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="Exit codes: 0 no anomaly, 1 anomalies, 2 a setup failure.")
    ap.add_argument("--build", required=True, help="the build directory (its bin/ holds tolstart and toldb)")
    g = ap.add_mutually_exclusive_group(required=True)
    g.add_argument("--seconds", type=float, help="run rounds for this long")
    g.add_argument("--rounds", type=int, help="run this many rounds")
    ap.add_argument("--out", required=True, help="where the table, the rounds and the anomalous rounds go")
    ap.add_argument("--procs", type=int, default=4, help="processes each round (2 or more; default 4)")
    ap.add_argument("--users", type=int, default=12, help="at most this many new IDs for each tolstart run (default 12)")
    ap.add_argument("--kill-fraction", type=float, default=0.33, help="the share of rounds with a stop signal (default 0.33)")
    ap.add_argument("--modes", help="I/O modes in turn: mmap, pread, coherent, auto (TOLVANE_IO unset); default "
                    "mmap,pread,coherent, or auto with --client")
    ap.add_argument("--client", action="append", default=[], metavar="DIR[=PREFIX]",
                    help="the installation's directory as one client sees it, and the command prefix its processes "
                         "start through (repeat for each client; default OUT/work/share, no prefix)")
    ap.add_argument("--seed", default=None, help="the seed of the choices (default: from the clock, printed)")
    ap.add_argument("--first-round", type=int, default=1, help="the number of the first round (default 1)")
    ap.add_argument("--round-timeout", type=int, default=180, help="a round still running after this is a hang (default 180 s)")
    ap.add_argument("--keep", type=int, default=None,
                    help="keep at most this many anomalous rounds of each kind (default: every one)")
    ap.add_argument("--resume", action="store_true", help="go on with the rounds OUT/rounds.jsonl holds")
    o = ap.parse_args()
    try:
        if o.procs < 2:
            raise SetupError("--procs must be 2 or more (two tolstart runs share IDs)")
        if o.users < 1:
            raise SetupError("--users must be 1 or more")
        out = os.path.abspath(o.out)
        os.makedirs(out, exist_ok=True)
        log = os.path.join(out, "rounds.jsonl")
        records = []
        if os.path.exists(log) and os.path.getsize(log) > 0:
            if not o.resume:
                raise SetupError("%s holds rounds of an earlier run: --resume goes on with them, or give another --out" % log)
            with open(log) as f:
                for line in f:
                    try:
                        records.append(json.loads(line))
                    except ValueError:
                        pass  # the line a soak that was killed was writing
            if records:
                o.first_round = max(o.first_round, records[-1]["round"] + 1)
                if o.seed is None:
                    o.seed = records[-1]["seed"]
        if o.seed is None:
            o.seed = str(int(time.time()))
        clients = [parse_client(t, i) for i, t in enumerate(o.client)] or [Client(0, os.path.join(out, "work", "share"), [])]
        modes = o.modes or ("auto" if o.client else "mmap,pread,coherent")
        o.modes = [m.strip() for m in modes.split(",") if m.strip()]
        for m in o.modes:
            if m not in ("mmap", "pread", "coherent", "auto"):
                raise SetupError("unknown I/O mode '%s' (mmap, pread, coherent, auto)" % m)
        tools = Tools(o.build)
        soak = Soak(o, tools, clients, out)
        soak.make_template()
    except (SetupError, OSError) as e:
        print("soak: setup failed: %s" % e, file=sys.stderr)
        return 2

    def stop(sig, frame):
        soak.stopping = True
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    print("soak: seed %s, %d processes a round, modes %s, %d client(s), from round %d; out %s"
          % (o.seed, o.procs, ",".join(o.modes), len(clients), o.first_round, out), flush=True)
    t0 = time.monotonic()
    rnd = o.first_round
    done = 0
    here = []
    try:
        with open(log, "a") as logf:
            if logf.tell() > 0:
                with open(log, "rb") as f:
                    f.seek(-1, os.SEEK_END)
                    if f.read(1) != b"\n":
                        logf.write("\n")  # after a line half written
            while not soak.stopping:
                if o.rounds is not None and done >= o.rounds:
                    break
                if o.seconds is not None and time.monotonic() - t0 >= o.seconds:
                    break
                rec = soak.round(rnd)
                if rec is None:
                    break
                logf.write(json.dumps(rec) + "\n")
                logf.flush()
                records.append(rec)
                here.append(rec)
                if rec["anomalies"]:
                    print("soak: round %d (%s): %d anomalies: %s%s" % (
                        rnd, rec["mode"], len(rec["anomalies"]),
                        "; ".join("%s: %s" % (a["kind"], a["detail"][:160]) for a in rec["anomalies"][:3]),
                        ", kept in " + rec["kept"] if rec["kept"] else ""), flush=True)
                rnd += 1
                done += 1
    except (SetupError, OSError) as e:
        print("soak: setup failed in round %d: %s" % (rnd, e), file=sys.stderr)
        failed = 2
    except Exception:
        traceback.print_exc()
        print("soak: the soak itself failed in round %d (a fault of soak.py)" % rnd, file=sys.stderr)
        failed = 2
    else:
        failed = 0
    text = table(records)
    n_anom = sum(len(r["anomalies"]) for r in records)
    bad_rounds = sum(1 for r in records if r["anomalies"])
    kills = sum(len(r["kills"]) for r in records)
    repairs = sum(r["events"].get("repairs", 0) for r in records)
    summary = ("soak: %s: %d rounds (%d this run, %.0f s), %d processes, %d kills, %d repairs, %d anomalies in %d rounds%s"
               % ("ANOMALIES" if n_anom else "no anomaly", len(records), len(here), time.monotonic() - t0,
                  sum(len(r["processes"]) for r in records), kills, repairs, n_anom, bad_rounds,
                  " (kept in %s/anomalies)" % out if bad_rounds else ""))
    with open(os.path.join(out, "soak.md"), "w") as f:
        f.write("# Soak, seed %s\n\n%d processes a round, I/O modes %s, %d client(s): %s\n\n%s\n\n%s\n"
                % (o.seed, o.procs, ",".join(o.modes), len(clients),
                   ", ".join(c.dir + (" via " + " ".join(c.prefix) if c.prefix else "") for c in clients), text, summary))
        bad = [r for r in records if r["anomalies"]]
        if bad:
            f.write("\n## Anomalous rounds\n\n| round | I/O mode | anomalies | kept |\n|---:|---|---|---|\n")
            for r in bad:
                f.write("| %d | %s | %s | %s |\n" % (r["round"], r["mode"], "; ".join(
                    sorted(set(a["kind"] for a in r["anomalies"]))), os.path.relpath(r["kept"], out) if r["kept"] else "not kept"))
    print(text)
    print(summary, flush=True)
    return failed or (1 if n_anom else 0)


if __name__ == "__main__":
    sys.exit(main())
