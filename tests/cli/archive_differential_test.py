#!/usr/bin/env python3
"""Runs the archive fixtures through the built kavex and through the extracting tools
installed on the machine (unzip, bsdtar, GNU tar, 7zz, zstd, Python's zipfile, tarfile,
gzip, bz2 and lzma), and fails on any file from which a tool extracts the synthetic test
marker while kavex reports it CLEAN without a note (no finding, not partly examined).

Many fixtures hold the marker as plain bytes (a stored member), which a scan of the
container's own bytes finds without opening anything; so a detection counts only when it
names a member ("archive::member"), as an extraction of the marker would.

The fixtures are made afresh in a temporary folder by the scripts kept beside them
(tests/fixtures/evasions/make.sh, tests/fixtures/archives/zip_variants.py); the committed
archives in tests/fixtures/archives are run too.

usage: archive_differential_test.py KAVEX FIXTURES_DIR
"""
import bz2
import gzip
import io
import json
import lzma
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

MARKER = b"KAVEX-AV-TEST-SYNTHETIC-MARKER-NOT-MALWARE-v1"
TOOL_TIMEOUT = 60
# Files the stock tools are known to open with the marker; if none does, the harness
# itself is broken and the test says so.
MIN_FILES_WITH_MARKER = 20


def run(args):
    """The standard output of a tool run, or b"" when it cannot be run or hangs."""
    try:
        done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=TOOL_TIMEOUT, check=False)
    except (OSError, subprocess.TimeoutExpired):
        return b""
    return done.stdout


def py_zipfile(path):
    out = b""
    try:
        with zipfile.ZipFile(path) as z:
            for info in z.infolist():
                try:
                    out += z.read(info)
                except Exception:  # one broken member does not hide the others
                    continue
    except Exception:
        pass
    return out


def py_tarfile(path):
    out = b""
    try:
        with tarfile.open(path, "r:*") as t:
            for member in t:
                try:
                    f = t.extractfile(member)
                    if f is not None:
                        out += f.read()
                except Exception:
                    continue
    except Exception:
        pass
    return out


def py_stream(decompress):
    def extract(path):
        with open(path, "rb") as f:
            data = f.read()
        try:
            return decompress(data)
        except Exception:
            return b""
    return extract


TOOLS = {
    "unzip": lambda p: run(["unzip", "-p", p]),
    "bsdtar": lambda p: run(["bsdtar", "-xOf", p]),
    "gnu tar": lambda p: run(["tar", "-xOf", p]),
    "7zz": lambda p: run(["7zz", "e", "-so", p]),
    "zstd": lambda p: run(["zstd", "-dcq", p]),
    "python zipfile": py_zipfile,
    "python tarfile": py_tarfile,
    "python gzip": py_stream(gzip.decompress),
    "python bz2": py_stream(bz2.decompress),
    "python lzma": py_stream(lzma.decompress),
}


def tools_with_marker(path):
    return [name for name, extract in TOOLS.items() if MARKER in extract(path)]


def kavex_view(kavex, path):
    """(exit status, whether a finding lies inside a member, files partly examined)."""
    done = subprocess.run([kavex, "scan", "--json", path], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TOOL_TIMEOUT,
                          check=False)
    events = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
    findings = [e for e in events if e.get("event") == "finding" and "::" in e.get("path", "")]
    summary = events[-1] if events else {}
    return done.returncode, bool(findings), summary.get("partly_examined", 0)


def fixtures(fixtures_dir, work):
    evasions = os.path.join(work, "evasions")
    subprocess.run(["sh", os.path.join(fixtures_dir, "evasions", "make.sh"), evasions], check=True)
    variants = os.path.join(work, "zip_variants")
    subprocess.run([sys.executable, os.path.join(fixtures_dir, "archives", "zip_variants.py"),
                    variants], check=True)
    committed = os.path.join(fixtures_dir, "archives")
    for folder in (evasions, variants, committed):
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not name.endswith((".sh", ".py")):
                yield path


def main():
    kavex, fixtures_dir = sys.argv[1], sys.argv[2]
    missing = [t for t in ("unzip", "bsdtar", "tar", "7zz", "zstd") if not shutil.which(t)]
    if missing:
        print("missing tools: " + ", ".join(missing) + " (scripts/bootstrap installs them)")
        return 1
    failures = []
    with_marker = 0
    with tempfile.TemporaryDirectory() as work:
        for path in fixtures(fixtures_dir, work):
            tools = tools_with_marker(path)
            status, detected, partly = kavex_view(kavex, path)
            name = os.path.relpath(path, work) if path.startswith(work) else path
            verdict = "detected in a member" if detected else ("note" if partly else
                                                                "CLEAN or found only outside")
            print(f"{name}: tools {tools or '-'}; kavex {verdict} (status {status})")
            if tools:
                with_marker += 1
            if tools and not detected and partly == 0:
                failures.append(f"{name}: {', '.join(tools)} extract the marker, kavex finds it "
                                "in no member and has no note")
    if with_marker < MIN_FILES_WITH_MARKER:
        failures.append(f"only {with_marker} files gave the marker to a tool; the fixtures or the "
                        "tools are broken")
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
