#!/usr/bin/env python3
"""Whole-update benchmark of the launcher against the reference update server.

All on loopback, in one run:
  1. a SIZE MiB main archive fetched by curl and unpacked by `unzip -o -j`
     (the yardstick), then the same update by the launcher (download +
     install), for each size in --sizes: wall times, their ratio, and the
     launcher's peak RSS;
  2. the first size again, with the server cutting the download at half the
     archive, then a second start that resumes it: the bytes the server sent
     in the second run, as a share of the archive;
  3. for each count in --entries, an archive of that many small files (1 KiB
     each): the launcher's install time against `unzip -o -j` of the same
     archive followed by one `sync` (the yardstick of installing many files
     durably).

The launcher's own fixed pauses (1 s before installing, 2 s before starting
the billing program) and the enrolment are not part of the update: the
update's time is taken from the console lines the launcher prints, from
"status: Download Main Application ..." to the end of the download, plus from
"status: Install ..." to the progress step that ends the installation.

Needs a Release build without sanitizers (default build/bench, made when
missing), curl, unzip and zip. Port 10443 must be free. Everything written
lies in one temporary directory, removed at the end (--keep keeps it).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
USER, PASSWORD = "vandor", "40719263"
URL = "https://127.0.0.1:10443/Servlet/FileDownload"
BODY = "regID=%7BBENCH%7D&mitraID=DEMO01&version=1.6.6"


def build(build_dir):
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        if shutil.which("clang++"):
            generator += ["-DCMAKE_C_COMPILER=clang", "-DCMAKE_CXX_COMPILER=clang++"]
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, *generator,
                        "-DCMAKE_BUILD_TYPE=Release", "-DMERVO_SANITIZE=OFF",
                        "-DMERVO_FUZZ=OFF", "-DMERVO_BUILD_TESTS=OFF",
                        "-DMERVO_BUILD_BENCH=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", "2", "--target", "mervo-startup",
                    "mervo-update-server"], check=True, stdout=subprocess.DEVNULL)


def make_release(work, mib):
    """A release whose main archive holds Mervo.exe and MIB MiB of random data."""
    release = os.path.join(work, "release-%d" % mib)
    src = os.path.join(work, "src-%d" % mib)
    os.makedirs(release)
    os.makedirs(src)
    shutil.copy(os.path.join(ROOT, "dist/demo-release/src/main/Mervo.exe"), src)
    with open(os.path.join(src, "data.bin"), "wb") as out:
        for _ in range(mib):
            out.write(os.urandom(1 << 20))
    archive = "bench-main-%d.zip" % mib
    subprocess.run(["zip", "-q", "-0", "-j", os.path.join(release, archive),
                    os.path.join(src, "Mervo.exe"), os.path.join(src, "data.bin")], check=True)
    shutil.rmtree(src)
    shutil.copy(os.path.join(ROOT, "dist/demo-release/partners.ini"), release)
    with open(os.path.join(release, "release.ini"), "w") as ini:
        ini.write("[MAIN]\nfile = %s\nversion = %d.0\n" % (archive, mib))
    return release, os.path.join(release, archive)


def make_many_release(work, count):
    """A release whose main archive holds Mervo.exe and COUNT-1 files of 1 KiB."""
    release = os.path.join(work, "release-n%d" % count)
    src = os.path.join(work, "src-n%d" % count)
    os.makedirs(release)
    os.makedirs(src)
    shutil.copy(os.path.join(ROOT, "dist/demo-release/src/main/Mervo.exe"), src)
    for i in range(count - 1):
        with open(os.path.join(src, "f%05d.dat" % i), "wb") as out:
            out.write(os.urandom(1024))
    archive = "bench-many-%d.zip" % count
    subprocess.run(["zip", "-q", "-r", "-j", os.path.join(release, archive), "."], check=True,
                   cwd=src)
    shutil.rmtree(src)
    shutil.copy(os.path.join(ROOT, "dist/demo-release/partners.ini"), release)
    with open(os.path.join(release, "release.ini"), "w") as ini:
        ini.write("[MAIN]\nfile = %s\nversion = n%d\n" % (archive, count))
    return release, os.path.join(release, archive)


def unzip_and_sync(work, archive):
    """Seconds for `unzip -o -j` of archive into a fresh folder, then one `sync`."""
    target = os.path.join(work, "unzip-out")
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target)
    subprocess.run(["sync"], check=True)
    start = time.monotonic()
    subprocess.run(["unzip", "-q", "-o", "-j", archive, "-d", target], check=True)
    subprocess.run(["sync"], check=True)
    done = time.monotonic()
    shutil.rmtree(target)
    return done - start


def install_time(lines):
    """Seconds from "status: Install ..." to the progress step that ends it."""
    texts = [text for _, text in lines]
    install = next(i for i, t in enumerate(texts) if t.startswith("status: Install "))
    installed = next(i for i in range(install + 1, len(texts)) if texts[i].startswith("progress:"))
    return lines[installed][0] - lines[install][0]


def many_entries(work, bin_dir, server_bin, answers, count, repeat):
    """(count, unzip + sync seconds, the launcher's install seconds): medians."""
    release, archive = make_many_release(work, count)
    yardstick = []
    ours = []
    server = Server(server_bin, release, os.path.join(work, "server-n%d.log" % count))
    try:
        for i in range(repeat):
            yardstick.append(unzip_and_sync(work, archive))
            app = new_app(work, bin_dir, "app-n%d-%d" % (count, i))
            subprocess.run(["sync"], check=True)
            lines, _ = run_launcher(app, work, answers)
            if not os.path.exists(os.path.join(app, "f%05d.dat" % (count - 2))):
                raise SystemExit("the update was not installed:\n" +
                                 "\n".join(t for _, t in lines))
            ours.append(install_time(lines))
            shutil.rmtree(app)
    finally:
        server.stop()
    return count, median(yardstick), median(ours)


class Server:
    def __init__(self, binary, release, log, drills=()):
        sntp = "123" if os.geteuid() == 0 else "0"
        self.log = log
        self.out = open(log, "w")
        self.proc = subprocess.Popen([binary, "--root", release, "--sntp-port", sntp, *drills],
                                     stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(log) as text:
                if "listening on https://" in text.read():
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise SystemExit("update server did not start; see " + log)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)
        self.out.close()

    def download_lines(self):
        with open(self.log) as text:
            return [line for line in text if "/Servlet/FileDownload" in line]


def bytes_sent(line):
    """The byte count the server logged for one request."""
    found = re.search(r" sent=(\d+)", line)
    if not found:
        raise SystemExit("no byte count in the server's log line: " + line)
    return int(found.group(1))


def curl_and_unzip(work, cert):
    archive = os.path.join(work, "curl.zip")
    target = os.path.join(work, "curl-out")
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target)
    start = time.monotonic()
    subprocess.run(["curl", "-sS", "--fail", "--cacert", cert, "-u", USER + ":" + PASSWORD,
                    "-d", BODY, "-o", archive, URL], check=True)
    fetched = time.monotonic()
    subprocess.run(["unzip", "-q", "-o", "-j", archive, "-d", target], check=True)
    done = time.monotonic()
    os.unlink(archive)
    shutil.rmtree(target)
    return fetched - start, done - start


def new_app(work, bin_dir, name):
    app = os.path.join(work, name)
    os.makedirs(app)
    for f in ("mervo-startup", "root.cer"):
        shutil.copy2(os.path.join(bin_dir, f), app)
    return app


def run_launcher(app, work, answers):
    """Runs one start; returns its console lines with times, and its peak RSS (KiB)."""
    env = dict(os.environ, MERVO_UI="console", XDG_DATA_HOME=os.path.join(work, "data"),
               XDG_RUNTIME_DIR=os.path.join(work, "run"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    env.pop("DISPLAY", None)
    proc = subprocess.Popen([os.path.join(app, "mervo-startup")], cwd=app, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, bufsize=1)
    proc.stdin.write(answers)
    proc.stdin.close()
    lines = []
    for line in proc.stdout:
        lines.append((time.monotonic(), line.rstrip("\n")))
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return lines, usage.ru_maxrss


def update_times(lines):
    """(download seconds, install seconds) read off the console lines.

    The download runs from its status line until GetFile returns (digest
    check, fsync and rename included). With the main archive the only record,
    the next line after the "download:" lines is the install step's progress
    range, printed after its fixed 1 s pause: that pause is taken off.
    """
    texts = [text for _, text in lines]
    start = texts.index("status: Download Main Application ...")
    after = start + 1
    while texts[after].startswith("download:"):
        after += 1
    install = next(i for i, t in enumerate(texts) if t.startswith("status: Install "))
    installed = next(i for i in range(install + 1, len(texts)) if texts[i].startswith("progress:"))
    download_s = lines[after][0] - lines[start][0] - 1.0
    return download_s, lines[installed][0] - lines[install][0]


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def print_table(results):
    print("%-6s %10s %10s %8s   %10s %10s %8s %10s" %
          ("MiB", "curl get", "ours get", "ratio", "curl+unzip", "ours", "ratio", "peak RSS"))
    for mib, _, cf, of, ca, oa, rss in results:
        print("%-6d %9.3fs %9.3fs %7.2fx   %9.3fs %9.3fs %7.2fx %6.1f MiB" %
              (mib, cf, of, of / cf, ca, oa, oa / ca, rss / 1024.0), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build/bench"))
    parser.add_argument("--sizes", default="64,256", help="archive sizes in MiB")
    parser.add_argument("--entries", default="400,10000",
                        help="file counts of the many-small-files archives; empty for none")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    build(args.build_dir)
    bin_dir = os.path.join(args.build_dir, "bin")
    server_bin = os.path.join(bin_dir, "mervo-update-server")
    cert = os.path.join(bin_dir, "root.cer")
    work = tempfile.mkdtemp(prefix="mervo-update-bench.")
    answers = "y\nDEMO01\nbench\n"
    results = []
    many = []
    try:
        for count in [int(c) for c in args.entries.split(",") if c]:
            many.append(many_entries(work, bin_dir, server_bin, answers, count, args.repeat))
        for mib in [int(s) for s in args.sizes.split(",")]:
            release, archive = make_release(work, mib)
            size = os.path.getsize(archive)
            server = Server(server_bin, release, os.path.join(work, "server-%d.log" % mib))
            try:
                curl = [curl_and_unzip(work, cert) for _ in range(args.repeat)]
                ours = []
                rss = []
                for i in range(args.repeat):
                    app = new_app(work, bin_dir, "app-%d-%d" % (mib, i))
                    lines, maxrss = run_launcher(app, work, answers)
                    ours.append(update_times(lines))
                    rss.append(maxrss)
                    if not os.path.exists(os.path.join(app, "data.bin")):
                        raise SystemExit("the update was not installed:\n" +
                                         "\n".join(t for _, t in lines))
                    shutil.rmtree(app)
            finally:
                server.stop()
            curl_fetch = median([c[0] for c in curl])
            curl_all = median([c[1] for c in curl])
            our_fetch = median([o[0] for o in ours])
            our_all = median([o[0] + o[1] for o in ours])
            results.append((mib, size, curl_fetch, our_fetch, curl_all, our_all, max(rss)))
        print_table(results)

        mib = int(args.sizes.split(",")[0])
        release = os.path.join(work, "release-%d" % mib)
        archive_size = results[0][1]
        app = new_app(work, bin_dir, "app-resume")
        server = Server(server_bin, release, os.path.join(work, "server-cut.log"),
                        ["--drop-download-after", str(archive_size // 2)])
        try:
            run_launcher(app, work, answers)
        finally:
            server.stop()
        server = Server(server_bin, release, os.path.join(work, "server-resume.log"))
        try:
            lines, _ = run_launcher(app, work, "")
            resumed = server.download_lines()
        finally:
            server.stop()
        if not os.path.exists(os.path.join(app, "data.bin")):
            raise SystemExit("the resumed update was not installed:\n" +
                             "\n".join(t for _, t in lines))
        second = sum(bytes_sent(line) for line in resumed)
    finally:
        if args.keep:
            print("kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)

    if many:
        print("%-8s %12s %12s %8s" % ("entries", "unzip+sync", "ours", "ratio"))
        for count, yard, ours in many:
            print("%-8d %11.3fs %11.3fs %7.2fx" % (count, yard, ours, ours / yard))
    print("resume after a cut at 50%%: the server sent %d of %d bytes in the second run (%.1f%%)" %
          (second, archive_size, 100.0 * second / archive_size))
    print("(medians of %d runs; update = download + install, without the launcher's fixed pauses)"
          % args.repeat)


if __name__ == "__main__":
    main()
