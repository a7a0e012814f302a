#!/usr/bin/env python3
"""Delta updates over a 256 kbit/s line: bytes, wall time and peak memory.

A benchmark, never run from scripts/test. Needs root (network namespaces and
tc), a Release build without sanitizers (default build/bench, configured and
built when the programs are missing), zstd, curl, unzip. Everything written
lies in one temporary directory, removed at the end (--keep keeps it).

The release (made here, the same bytes on every run): one main archive of
400 files, 50 MB of content, deflated by zipfile with fixed time stamps and
modes (about 28 MB: the goals below are shares of that archive):

  - MervoCore.bin, a 20 MiB program: code-like blocks (a few hundred
    function bodies with a skewed, opcode-like byte mix, repeated with their
    4-byte call and jump targets filled in per position), address tables and
    string tables. It deflates to about half, like a real program;
  - Mervo.exe, the stand-in billing program the launcher starts;
  - 396 further files from 2 KB to 1.5 MB: smaller code libraries, XML and
    INI-like text, binary record tables and incompressible media (stored);
    among them invoice-layout.xml (200 KB) and tariffs.db (about 1 MB).

The edit model "rebuild-1pct" ("the program rebuilt"), applied to
MervoCore.bin: address fix-ups and a few insertions, as a rebuild that moved
some functions shows.
  - fix-ups: runs of 8 to 64 consecutive 4-byte address fields (call
    targets or table addresses the generator laid down) get the same shift
    (16 to 4096, a multiple of 16) added, until the rewritten fields make
    1 % of the program's bytes (about 52,000 fields in about 1,450 runs
    spread over the whole file);
  - insertions: 6 pieces of 16 to 512 new code-like bytes at random places.

Scenarios, each from release 1.0.0 installed by the real launcher (unshaped)
to the next release:
  (a) invoice-layout.xml replaced by new content of the same size;
  (b) the program rebuilt;
  (c) as (b), with tariffs.db changed on disk after the install (as a user or
      another program might);
  full (only with --with-full, about half an hour): the release of (b)
      through a server that offers no pieces (--keep-versions 0), so the
      whole archive moves, as an older server does it.

Each scenario runs in a private network namespace: the reference server
starts with release 1.0.0, the launcher installs it, the next release is
published (a new archive, release.ini replaced by rename) and the script
waits for the server's "manifest ready" line. Then lo gets a tbf of 256 kbit/s
(MTU 1500, as bench/slow_line.sh), and

  - "plan": the pieces the launcher's planner would choose (the manifest,
    each patch, each joined range, read off the manifest the server
    published and the files installed), fetched with curl one request each,
    as the launcher makes them: their bytes and time;
  - "launcher": the launcher's update run (when it speaks the delta path;
    a launcher without it fetches the whole archive, which is left out
    unless --with-full): bytes from the server's request log (sum of sent=
    of the run's requests), tc's count of bytes that crossed lo (both ways,
    TLS and HTTP included), the update's wall time (from "status: Download
    Main Application ..." to the end of the installation, less the fixed
    1 s pause before it; the whole run is kept beside it), peak RSS (wait4),
    and a check that every installed file now has the new release's content;
  - "plain": curl fetching the same number of bytes in one request (a range
    of the archive) over the same line, and the floor bytes * 8 / 256000 s.

Goals printed beside the figures: bytes (a) <= 1 % of the archive,
(b) <= 5 %, (c) <= (b) + tariffs.db's compressed size; wall within 1.1 x
the plain download of the same bytes; peak RSS <= 32 MiB + 2 x the largest
file patched.

    bench/delta_bench.py [--build-dir DIR] [--server-bin BIN] [--scenarios a,b,c]
                         [--with-full] [--keep] [--no-launcher]
    bench/delta_bench.py --generate DIR     (writes the releases only)
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
USER, PASSWORD = "vandor", "40719263"
BASE_URL = "https://127.0.0.1:10443/Servlet/"
FORM = "regID=%7BBENCH%7D&mitraID=DEMO01&version=1.6.6"
RATE_BITS = 256000
# What the launcher's curl-alike speaks (bench/slow_line.sh).
CURL_TLS = ["--http1.0", "--tlsv1.0", "--tls-max", "1.0", "--ciphers", "HIGH:@SECLEVEL=0"]

PROGRAM = "MervoCore.bin"
PROGRAM_SIZE = 20 << 20
REPLACED = "invoice-layout.xml"  # scenario (a)
REPLACED_SIZE = 200 * 1024
LOCAL = "tariffs.db"  # scenario (c)
LOCAL_SIZE = 1000 * 1024
OTHER_FILES = 396
OTHER_BYTES = 30 * 1000 * 1000
ZIP_TIME = (2026, 1, 1, 0, 0, 0)
SEED = 21

# Planner bounds (launcher/delta_plan.h).
COALESCE_GAP = 4096


# --- the release -------------------------------------------------------------

def opcode_table():
    """Maps uniform bytes onto a skewed, opcode-like mix."""
    common = [0x00, 0x48, 0x89, 0x8B, 0xE8, 0xFF, 0x0F, 0x45, 0x85, 0xC0, 0x74, 0x75,
              0x83, 0xC4, 0x24, 0x4C, 0x41, 0x5D, 0xC3, 0x90]
    table = bytearray(range(256))
    for i in range(110):
        table[i] = common[i % len(common)]
    return bytes(table)


OPCODES = opcode_table()


class CodeGenerator:
    """Program-like bytes: function bodies reused with per-site 4-byte fields.

    Returns the bytes and the offsets of the 4-byte address fields in them,
    which the edit model shifts.
    """

    def __init__(self, rng, functions=600):
        self.rng = rng
        self.bodies = []
        for _ in range(functions):
            size = int(rng.paretovariate(1.3) * 48)
            size = max(24, min(size, 2048))
            body = rng.randbytes(size).translate(OPCODES)
            # Places where a call or jump target sits in this body.
            slots = sorted(rng.sample(range(0, size - 4), k=min(size // 40 + 1, (size - 4) // 5)))
            kept = []
            for s in slots:
                if not kept or s >= kept[-1] + 5:
                    kept.append(s)
            self.bodies.append((body, kept))
        words = [rng.choice("bcdfghklmnprstvz").upper() +
                 "".join(rng.choice("aeiou") + rng.choice("bcdfghklmnprstvz")
                         for _ in range(rng.randint(1, 4))) for _ in range(3000)]
        self.names = words

    def make(self, size):
        rng = self.rng
        out = bytearray()
        fields = []
        while len(out) < size:
            pick = rng.random()
            if pick < 0.82:
                body, slots = self.bodies[min(int(rng.paretovariate(0.9)) - 1, len(self.bodies) - 1)
                                          if rng.random() < 0.6 else rng.randrange(len(self.bodies))]
                base = len(out)
                out += body
                for s in slots:
                    target = rng.randrange(max(size, 1))
                    struct.pack_into("<i", out, base + s, target - (base + s + 4))
                    fields.append(base + s)
            elif pick < 0.95:
                # An address table: records of (address, id, flags).
                count = rng.randint(16, 400)
                address = rng.randrange(0x400000, 0x2000000) & ~0xF
                base = len(out)
                for i in range(count):
                    address += rng.choice((16, 16, 32, 48, 64, 128, 256))
                    out += struct.pack("<IHH", address, rng.randrange(4096), rng.choice((0, 1, 3, 0x20)))
                    fields.append(base + 8 * i)
            else:
                out += b"\0".join(rng.choice(self.names).encode() for _ in range(rng.randint(10, 200)))
                out += b"\0"
        del out[size:]
        while fields and fields[-1] + 4 > size:
            fields.pop()
        return bytes(out), fields


def text_bytes(rng, vocab, size, xml):
    parts = []
    total = 0
    while total < size:
        words = " ".join(rng.choices(vocab, k=rng.randint(2, 12)))
        if xml:
            tag = rng.choice(vocab[:60])
            line = '  <%s id="%d">%s</%s>\n' % (tag, rng.randrange(100000), words, tag)
        else:
            line = "%s = %s\n" % (rng.choice(vocab[:200]), words)
        parts.append(line)
        total += len(line)
    return "".join(parts).encode()[:size]


def table_bytes(rng, size):
    out = bytearray()
    key = 0
    while len(out) < size:
        key += rng.randint(1, 7)
        out += struct.pack("<IIHH8s", key, rng.randrange(1 << 20), rng.randrange(24),
                           rng.randrange(4), rng.choice((b"PLN\0\0\0\0\0", b"BPJS\0\0\0\0",
                                                          b"PDAM\0\0\0\0", b"TELKOM\0\0")))
        out += struct.pack("<I", rng.randrange(1 << 32) if rng.random() < 0.3 else 0)
    return bytes(out[:size])


def base_release(seed=SEED):
    """The files of release 1.0.0: {name: (bytes, mode)}, and the program's fields."""
    rng = random.Random(seed)
    code = CodeGenerator(random.Random(seed + 1))
    program, fields = code.make(PROGRAM_SIZE)
    vocab = code.names[:1500]
    files = {}
    with open(os.path.join(ROOT, "dist/demo-release/src/main/Mervo.exe"), "rb") as f:
        files["Mervo.exe"] = (f.read(), 0o755)
    files[PROGRAM] = (program, 0o644)
    files[REPLACED] = (text_bytes(rng, vocab, REPLACED_SIZE, True), 0o644)
    files[LOCAL] = (table_bytes(rng, LOCAL_SIZE), 0o644)
    sizes = [rng.lognormvariate(10.2, 1.3) for _ in range(OTHER_FILES)]
    scale = OTHER_BYTES / sum(sizes)
    for i, raw in enumerate(sizes):
        size = max(2048, min(int(raw * scale), 1500 * 1024))
        kind = rng.choices(("lib", "xml", "ini", "table", "media"), (30, 20, 10, 20, 20))[0]
        if kind == "lib":
            name, data = "module%03d.so" % i, CodeGenerator(random.Random(seed * 1000 + i), 60).make(size)[0]
        elif kind == "xml":
            name, data = "form%03d.xml" % i, text_bytes(rng, vocab, size, True)
        elif kind == "ini":
            name, data = "settings%03d.ini" % i, text_bytes(rng, vocab, size, False)
        elif kind == "table":
            name, data = "data%03d.tbl" % i, table_bytes(rng, size)
        else:
            name, data = "image%03d.png" % i, rng.randbytes(size)
        files[name] = (data, 0o644)
    return files, fields


def rebuild_program(program, fields, seed=SEED + 100):
    """The edit model "rebuild-1pct"; returns the new bytes and what it did."""
    rng = random.Random(seed)
    out = bytearray(program)
    target = len(program) // 100 // 4
    used = set()
    runs = 0
    fixups = 0
    while fixups < target:
        start = rng.randrange(len(fields))
        shift = rng.randint(1, 256) * 16
        runs += 1
        for i in range(start, min(start + rng.randint(8, 64), len(fields))):
            if i in used or fixups >= target:
                continue
            used.add(i)
            value = struct.unpack_from("<I", out, fields[i])[0]
            struct.pack_into("<I", out, fields[i], (value + shift) & 0xFFFFFFFF)
            fixups += 1
    inserted = 0
    places = sorted((rng.randrange(len(out)) for _ in range(6)), reverse=True)
    for place in places:
        piece = rng.randbytes(rng.randint(16, 512)).translate(OPCODES)
        out[place:place] = piece
        inserted += len(piece)
    return bytes(out), {"model": "rebuild-1pct", "fixups": fixups, "fixup_runs": runs,
                        "fixup_bytes": 4 * fixups, "insertions": len(places),
                        "inserted_bytes": inserted}


def write_zip(path, files):
    with zipfile.ZipFile(path, "w") as z:
        for name in sorted(files):
            data, mode = files[name]
            info = zipfile.ZipInfo(name, date_time=ZIP_TIME)
            info.create_system = 3
            info.external_attr = (0o100000 | mode) << 16
            # As the zip tool does: incompressible content is stored.
            method = zipfile.ZIP_STORED if name.startswith("image") else zipfile.ZIP_DEFLATED
            info.compress_type = method
            z.writestr(info, data, compress_type=method, compresslevel=6)


def make_releases(out_dir):
    """Writes the archives; returns a description of them."""
    os.makedirs(out_dir, exist_ok=True)
    files, fields = base_release()
    releases = {}
    write_zip(os.path.join(out_dir, "bench-1.0.0.zip"), files)
    releases["base"] = "bench-1.0.0.zip"

    a = dict(files)
    # The same kind of text, written anew: no line of it is the old one's.
    vocab = CodeGenerator(random.Random(SEED + 1)).names[:1500]
    a[REPLACED] = (text_bytes(random.Random(SEED + 7), vocab, REPLACED_SIZE, True), 0o644)
    write_zip(os.path.join(out_dir, "bench-1.0.1a.zip"), a)
    releases["a"] = "bench-1.0.1a.zip"

    program, edit = rebuild_program(files[PROGRAM][0], fields)
    b = dict(files)
    b[PROGRAM] = (program, 0o644)
    write_zip(os.path.join(out_dir, "bench-1.0.1b.zip"), b)
    releases["b"] = "bench-1.0.1b.zip"
    info = {"releases": releases, "edit": edit, "files": len(files),
            "content_bytes": sum(len(d) for d, _ in files.values()),
            "program_bytes": len(files[PROGRAM][0])}
    for key, name in releases.items():
        info["size_" + key] = os.path.getsize(os.path.join(out_dir, name))
    with zipfile.ZipFile(os.path.join(out_dir, releases["base"])) as z:
        info["csize_local"] = z.getinfo(LOCAL).compress_size
        info["csize_program"] = z.getinfo(PROGRAM).compress_size
    with open(os.path.join(out_dir, "releases.json"), "w") as f:
        json.dump(info, f, indent=1)
    return info


# --- inside a scenario's namespace -------------------------------------------

def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def parse_manifest(text):
    entries, patches = [], []
    for line in text.splitlines()[2:]:
        f = line.split(" ")
        if f[0] == "entry":
            entries.append({"name": f[1], "size": int(f[2]), "sha256": f[3],
                            "header": int(f[4]), "data": int(f[5]), "csize": int(f[6]),
                            "method": int(f[7])})
        elif f[0] == "patch":
            patches.append({"name": f[1], "base": f[2], "size": int(f[3]), "sha256": f[4]})
    return entries, patches


def plan(entries, patches, installed):
    """As the launcher's planner: unchanged, patch (smaller than the entry's
    stored bytes) or range, ranges joined across small gaps."""
    pieces, ranges = [], []
    unchanged = 0
    for e in entries:
        have = installed.get(e["name"])
        if have == e["sha256"]:
            unchanged += 1
            continue
        patch = next((p for p in patches if p["name"] == e["name"] and p["base"] == have), None)
        if patch and patch["size"] < e["csize"]:
            pieces.append(("patch", e["name"], patch["size"], patch["sha256"]))
            continue
        if e["csize"] == 0:
            continue
        first, last = e["data"], e["data"] + e["csize"] - 1
        if ranges and first - ranges[-1][1] - 1 <= COALESCE_GAP:
            ranges[-1][1] = last
            ranges[-1][2].append(e["name"])
        else:
            ranges.append([first, last, [e["name"]]])
    return unchanged, pieces, ranges


class Server:
    def __init__(self, binary, release, log, extra=()):
        self.log = log
        self.out = open(log, "w")
        self.proc = subprocess.Popen([binary, "--root", release, "--sntp-port", "123", *extra],
                                     stdout=self.out, stderr=subprocess.STDOUT)
        self.wait_for(r"listening on https://", 60)

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def wait_for(self, pattern, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            found = re.search(pattern, self.text())
            if found:
                return found
            if self.proc.poll() is not None:
                raise SystemExit("update server ended; see " + self.log)
            time.sleep(0.1)
        return None

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.out.close()


def curl(cert, servlet, out, extra_form="", range_=None, timeout=3600):
    args = ["curl", "-sS", *CURL_TLS, "--cacert", cert, "-u", USER + ":" + PASSWORD,
            "-d", FORM + extra_form, "-o", out, "-w", "%{http_code} %{size_download}",
            "--max-time", str(timeout)]
    if range_:
        args += ["-H", "Range: bytes=%d-%d" % range_]
    start = time.monotonic()
    result = subprocess.run(args + [BASE_URL + servlet], capture_output=True, text=True)
    took = time.monotonic() - start
    status, size = (result.stdout.split() + ["0", "0"])[:2]
    return int(status), int(size), took


def run_launcher(app, work, answers, timeout=3600):
    env = dict(os.environ, MERVO_UI="console", XDG_DATA_HOME=os.path.join(work, "data"),
               XDG_RUNTIME_DIR=os.path.join(work, "run"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    env.pop("DISPLAY", None)
    start = time.monotonic()
    proc = subprocess.Popen([os.path.join(app, "mervo-startup")], cwd=app, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, bufsize=1)
    proc.stdin.write(answers)
    proc.stdin.close()
    lines = []
    for line in proc.stdout:
        lines.append((round(time.monotonic() - start, 3), line.rstrip("\n")))
    _, status, usage = os.wait4(proc.pid, 0)
    return {"exit": os.waitstatus_to_exitcode(status), "wall": time.monotonic() - start,
            "maxrss_kib": usage.ru_maxrss, "lines": lines}


def launcher_has_delta(app):
    """Whether this launcher asks for manifests at all (else it would move the
    whole archive, which only --with-full measures)."""
    with open(os.path.join(app, "mervo-startup"), "rb") as f:
        return b"FileManifest" in f.read()


def update_wall(lines):
    """The update's own time read off the console: from "status: Download
    Main Application ..." to the progress step that ends the installation,
    less the launcher's fixed 1 s pause before installing (as
    bench/update_bench.py); None when the lines are not there."""
    texts = [t for _, t in lines]
    try:
        start = texts.index("status: Download Main Application ...")
        install = next(i for i in range(start, len(texts)) if texts[i].startswith("status: Install "))
        done = next(i for i in range(install + 1, len(texts)) if texts[i].startswith("progress:"))
    except (ValueError, StopIteration):
        return None
    return lines[done][0] - lines[start][0] - 1.0


def tc_sent():
    out = subprocess.run(["tc", "-s", "qdisc", "show", "dev", "lo"], capture_output=True,
                         text=True).stdout
    found = re.search(r"Sent (\d+) bytes", out)
    return int(found.group(1)) if found else 0


def shape(on):
    if on:
        subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "256kbit",
                        "burst", "4kb", "latency", "2s"], check=True)
    else:
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=False)


def request_lines(text, since):
    return [l for l in text[since:].splitlines() if " sent=" in l and "/Servlet/" in l]


def sent_of(lines):
    return sum(int(re.search(r" sent=(\d+)", l).group(1)) for l in lines)


def run_case(args):
    """One scenario inside a fresh network namespace; writes result.json."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "mtu", "1500"], check=True)
    work, scenario = args.case_work, args.case
    releases = json.load(open(os.path.join(args.releases, "releases.json")))
    cert = os.path.join(args.bin_dir, "root.cer")
    result = {"scenario": scenario}
    release = os.path.join(work, "release")
    os.makedirs(release)
    shutil.copy(os.path.join(ROOT, "dist/demo-release/partners.ini"), release)
    base = releases["releases"]["base"]
    os.link(os.path.join(args.releases, base), os.path.join(release, base))
    with open(os.path.join(release, "release.ini"), "w") as ini:
        ini.write("[MAIN]\nfile = %s\nversion = 1.0.0\n" % base)
    extra = ["--keep-versions", "0"] if scenario == "full" else []
    server = Server(args.server_bin, release, os.path.join(work, "server.log"), extra)
    try:
        app = os.path.join(work, "app")
        os.makedirs(app)
        for f in ("mervo-startup", "root.cer"):
            shutil.copy2(os.path.join(args.bin_dir, f), app)
        install = run_launcher(app, work, "y\nDEMO01\nbench\n")
        if not os.path.exists(os.path.join(app, PROGRAM)):
            raise SystemExit("release 1.0.0 was not installed:\n" +
                             "\n".join(t for _, t in install["lines"]))
        result["install_wall"] = install["wall"]
        result["install_maxrss_kib"] = install["maxrss_kib"]
        if scenario == "c":
            with open(os.path.join(app, LOCAL), "r+b") as f:
                f.seek(4096)
                f.write(b"changed here, not by an update")
        # Publish the next release the way a publisher does.
        key = "a" if scenario == "a" else "b"
        name = releases["releases"][key]
        os.link(os.path.join(args.releases, name), os.path.join(release, name))
        with open(os.path.join(release, "release.ini.new"), "w") as ini:
            ini.write("[MAIN]\nfile = %s\nversion = 1.0.1\n" % name)
        time.sleep(1.1)  # a new modification time in the server's tick
        os.rename(os.path.join(release, "release.ini.new"), os.path.join(release, "release.ini"))
        published = time.monotonic()
        if scenario != "full":
            ready = server.wait_for(r"delta: main 1\.0\.1: (manifest ready[^\n]*|no manifest[^\n]*)", 900)
            result["server_delta_line"] = ready.group(0) if ready else None
            result["prepare_seconds"] = time.monotonic() - published
        else:
            time.sleep(3)

        # What the manifest offers and what the planner would move.
        status, msize, _ = curl(cert, "FileManifest", os.path.join(work, "manifest.txt"))
        result["manifest_status"] = status
        installed = {}
        for entry in os.listdir(app):
            path = os.path.join(app, entry)
            if os.path.isfile(path) and not os.path.islink(path):
                installed[entry] = sha256_file(path)
        archive_size = os.path.getsize(os.path.join(release, name))
        result["archive_bytes"] = archive_size
        entries = []
        if status == 200:
            entries, patches = parse_manifest(open(os.path.join(work, "manifest.txt")).read())
            unchanged, pieces, ranges = plan(entries, patches, installed)
            result["manifest_bytes"] = msize
            result["manifest_entries"] = len(entries)
            result["manifest_patches"] = [{k: p[k] for k in ("name", "size")} for p in patches]
            result["plan"] = {"unchanged": unchanged,
                              "patches": [(n, s) for _, n, s, _ in pieces],
                              # the sizes of the files patched, for the memory goal
                              "patched": [(n, next(e["size"] for e in entries if e["name"] == n))
                                          for _, n, _, _ in pieces],
                              "ranges": [(f, l, n) for f, l, n in ranges],
                              "body_bytes": msize + sum(s for _, _, s, _ in pieces) +
                              sum(l - f + 1 for f, l, _ in ranges)}
            # Check each patch the plan uses: applied with zstd to the
            # installed file it starts from, it must give the entry.
            for _, pname, _, psha in pieces:
                pfile = os.path.join(work, "patch-" + psha[:12])
                st, _, _ = curl(cert, "FilePatch", pfile, "&patch=" + psha)
                outp = pfile + ".out"
                ok = st == 200 and subprocess.run(
                    ["zstd", "-q", "-d", "--long=27", "--patch-from=" + os.path.join(app, pname),
                     pfile, "-o", outp], capture_output=True).returncode == 0
                want = next(e["sha256"] for e in entries if e["name"] == pname)
                result.setdefault("patch_checks", []).append(
                    [pname, ok and sha256_file(outp) == want])
                for f in (pfile, outp):
                    if os.path.exists(f):
                        os.unlink(f)

        shape(True)
        try:
            if "plan" in result:
                mark, before = len(server.text()), tc_sent()
                start = time.monotonic()
                curl(cert, "FileManifest", os.path.join(work, "m2"))
                for _, pname, _, psha in pieces:
                    curl(cert, "FilePatch", os.path.join(work, "p2"), "&patch=" + psha)
                for f, l, _ in ranges:
                    curl(cert, "FileDownload", os.path.join(work, "r2"), range_=(f, l))
                took = time.monotonic() - start
                time.sleep(0.5)
                lines = request_lines(server.text(), mark)
                result["plan_fetch"] = {"requests": len(lines), "sent": sent_of(lines),
                                        "lo_bytes": tc_sent() - before, "wall": took}

            if scenario == "full" or (args.launcher and launcher_has_delta(app)):
                mark, before = len(server.text()), tc_sent()
                run = run_launcher(app, work, "")
                time.sleep(0.5)
                lines = request_lines(server.text(), mark)
                result["launcher"] = {
                    "exit": run["exit"], "run_wall": run["wall"],
                    "wall": update_wall(run["lines"]) or run["wall"], "maxrss_kib": run["maxrss_kib"],
                    "requests": [re.sub(r"^\S+ \S+ \S+ ", "", l) for l in lines],
                    "sent": sent_of(lines), "lo_bytes": tc_sent() - before,
                    "console": run["lines"]}
                want = {e["name"]: e["sha256"] for e in entries}
                if not want:
                    with zipfile.ZipFile(os.path.join(release, name)) as z:
                        want = {i.filename: hashlib.sha256(z.read(i)).hexdigest()
                                for i in z.infolist()}
                wrong = [n for n, s in want.items()
                         if not os.path.isfile(os.path.join(app, n)) or
                         sha256_file(os.path.join(app, n)) != s]
                result["launcher"]["files_wrong"] = wrong
                with open(os.path.join(app, "diagnostic.log"), errors="replace") as log:
                    result["launcher"]["log"] = [l.rstrip("\n") for l in log if " Delta " in l]

            # A plain download of as many bytes, over the same line.
            for label in ("plan_fetch", "launcher"):
                if label not in result or result[label]["sent"] <= 0:
                    continue
                count = min(result[label]["sent"], archive_size)
                st, got, took = curl(cert, "FileDownload", os.path.join(work, "plain"),
                                     range_=(0, count - 1))
                result[label]["plain"] = {"status": st, "bytes": got, "wall": took,
                                          "floor": got * 8 / RATE_BITS}
        finally:
            shape(False)
        for f in ("m2", "p2", "r2", "plain"):
            if os.path.exists(os.path.join(work, f)):
                os.unlink(os.path.join(work, f))
    finally:
        server.stop()
    with open(os.path.join(work, "result.json"), "w") as f:
        json.dump(result, f, indent=1)


# --- the outer run ------------------------------------------------------------

def build(build_dir):
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
                        "-DCMAKE_C_COMPILER=gcc", "-DCMAKE_CXX_COMPILER=g++",
                        "-DCMAKE_BUILD_TYPE=Release", "-DMERVO_SANITIZE=OFF", "-DMERVO_FUZZ=OFF",
                        "-DMERVO_BUILD_TESTS=OFF", "-DMERVO_BUILD_BENCH=ON"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", "2", "--target", "mervo-startup",
                    "mervo-update-server"], check=True, stdout=subprocess.DEVNULL)


def mib(n):
    return n / (1 << 20)


def report(info, results):
    size = info["size_b"]
    print("release: %d files, %.1f MiB of content, archive %.2f MiB (%d bytes); %s %.1f MiB, "
          "deflated %.2f MiB" % (info["files"], mib(info["content_bytes"]), mib(size), size,
                                 PROGRAM, mib(info["program_bytes"]), mib(info["csize_program"])))
    e = info["edit"]
    print("edit model %s: %d fix-ups of 4 bytes in %d runs (%d bytes, %.2f %% of the program), "
          "%d insertions (%d bytes)" % (e["model"], e["fixups"], e["fixup_runs"], e["fixup_bytes"],
                                         100.0 * e["fixup_bytes"] / info["program_bytes"],
                                         e["insertions"], e["inserted_bytes"]))
    # (c)'s goal is (b)'s bytes plus the changed file's stored size (below).
    goals = {"a": 0.01 * info["size_a"], "b": 0.05 * size}
    rows = []
    for r in results:
        s = r["scenario"]
        if "server_delta_line" in r:
            print("(%s) server: %s (%.1f s after publishing)" % (s, r["server_delta_line"],
                                                                r["prepare_seconds"]))
        if "patch_checks" in r:
            print("(%s) patches applied with zstd against the installed files: %s" %
                  (s, ", ".join("%s %s" % (n, "ok" if ok else "WRONG") for n, ok in r["patch_checks"])))
        if "plan" in r:
            p = r["plan"]
            print("(%s) manifest %d bytes, %d entries; plan: %d unchanged, patches %s, %d range "
                  "request(s) of %d bytes" % (s, r["manifest_bytes"], r["manifest_entries"],
                                              p["unchanged"], p["patches"] or "none", len(p["ranges"]),
                                              sum(l - f + 1 for f, l, _ in p["ranges"])))
        for label in ("plan_fetch", "launcher"):
            if label not in r:
                continue
            x = r[label]
            rows.append((s, label, x))
    b_bytes = {lab: x["sent"] for s, lab, x in rows if s == "b"}
    print()
    print("%-5s %-10s %12s %8s %12s %9s %9s %7s %9s %9s %8s" %
          ("case", "by", "bytes", "% arch", "goal", "wall s", "plain s", "ratio", "floor s",
           "peak RSS", "RSS goal"))
    for s, label, x in rows:
        goal = goals.get(s)
        if s == "c" and label in b_bytes:
            goal = b_bytes[label] + info["csize_local"]
        pct = 100.0 * x["sent"] / r_archive(results, s)
        plain = x.get("plain", {})
        ratio = x["wall"] / plain["wall"] if plain.get("wall") else 0
        rss = rss_goal = "-"
        if "maxrss_kib" in x:
            rss = "%.1f MiB" % (x["maxrss_kib"] / 1024.0)
            scenario = next(r for r in results if r["scenario"] == s)
            biggest = max([0] + [size for _, size in scenario.get("plan", {}).get("patched", [])])
            rss_goal = "%.1f MiB" % (32 + 2 * mib(biggest))
        verdict = "" if goal is None else (" ok" if x["sent"] <= goal else " over")
        print("%-5s %-10s %12d %7.2f%% %12s %9.1f %9.1f %6.2fx %9.1f %9s %8s" %
              (s, label, x["sent"], pct, "-" if goal is None else "%.0f%s" % (goal, verdict),
               x["wall"], plain.get("wall", 0), ratio, plain.get("floor", 0), rss, rss_goal))
    for r in results:
        if "launcher" in r:
            l = r["launcher"]
            print("(%s) launcher exit %d, files not as released: %s; requests:" %
                  (r["scenario"], l["exit"], l["files_wrong"] or "none"))
            for line in l["requests"]:
                print("      " + line[:200])
            for line in l.get("log", [])[-3:]:
                print("    diagnostic.log: " + line[:240])


def r_archive(results, s):
    return next(r["archive_bytes"] for r in results if r["scenario"] == s)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build/bench"))
    parser.add_argument("--server-bin", help="update server to use (default: the build's)")
    parser.add_argument("--scenarios", default="a,b,c")
    parser.add_argument("--with-full", action="store_true",
                        help="add the whole-archive update (about half an hour)")
    parser.add_argument("--no-launcher", dest="launcher", action="store_false",
                        help="only the planned pieces by curl, not the launcher's update run")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--generate", metavar="DIR", help="write the releases to DIR and stop")
    parser.add_argument("--case", help=argparse.SUPPRESS)
    parser.add_argument("--case-work", help=argparse.SUPPRESS)
    parser.add_argument("--releases", help=argparse.SUPPRESS)
    parser.add_argument("--bin-dir", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.case:
        run_case(args)
        return
    if args.generate:
        print(json.dumps(make_releases(args.generate), indent=1))
        return
    if os.geteuid() != 0:
        raise SystemExit("needs root: network namespaces and tc")
    build(args.build_dir)
    bin_dir = os.path.join(args.build_dir, "bin")
    server_bin = args.server_bin or os.path.join(bin_dir, "mervo-update-server")
    work = tempfile.mkdtemp(prefix="mervo-delta-bench.")
    results = []
    try:
        releases = os.path.join(work, "releases")
        info = make_releases(releases)
        scenarios = [s for s in args.scenarios.split(",") if s]
        if args.with_full:
            scenarios.append("full")
        for s in scenarios:
            case_work = os.path.join(work, "case-" + s)
            os.makedirs(case_work)
            cmd = ["unshare", "-n", sys.executable, os.path.abspath(__file__), "--case", s,
                   "--case-work", case_work, "--releases", releases, "--bin-dir", bin_dir,
                   "--server-bin", server_bin]
            if not args.launcher:
                cmd.append("--no-launcher")
            print("running scenario %s ..." % s, file=sys.stderr, flush=True)
            subprocess.run(cmd, check=True)
            results.append(json.load(open(os.path.join(case_work, "result.json"))))
        report(info, results)
        with open(os.path.join(work, "results.json"), "w") as f:
            json.dump({"release": info, "results": results}, f, indent=1)
    finally:
        if args.keep:
            print("kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
