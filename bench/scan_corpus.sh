#!/bin/sh
# Times `kavex scan --quiet` end to end with hyperfine: the start-up on one small file and
# the throughput over a generated corpus, both with a large database built by `db build`.
#
#   corpus    2,000 files, about 1 GiB: random bytes, text, copies of ELF programs from
#             /usr/bin, ZIP archives of text and random members, and one 512 MiB file.
#   database  10,000 rules (text, nocase and hex strings) + 100,000 SHA-256 + 100,000 MD5
#             entries.
#
# Usage: bench/scan_corpus.sh [path/to/kavex]   (default: build/release/cli/kavex)
# The corpus is generated once into $KAVEX_BENCH_DIR (default /tmp/kavex-scan-corpus) and
# reused by later runs; delete the folder to make a new one. The scan runs pinned to one
# core when taskset is available. Results: the hyperfine tables, then the start-up time
# and the corpus rate in MiB/s.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
kavex=${1:-$here/../build/release/cli/kavex}
kavex=$(cd "$(dirname "$kavex")" && pwd)/$(basename "$kavex")
work=${KAVEX_BENCH_DIR:-/tmp/kavex-scan-corpus}
[ -x "$kavex" ] || { echo "no kavex executable at $kavex" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed" >&2; exit 1; }

if [ ! -f "$work/.complete" ]; then
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/db"
  python3 - "$work" <<'PY'
import io, os, random, shutil, sys, zipfile

work = sys.argv[1]
corpus = os.path.join(work, "corpus")
rng = random.Random(20240101)
KiB, MiB = 1024, 1024 * 1024
WORDS = ("alpha beta gamma delta window system report table value index stream "
         "letter number config server client buffer memory thread signal").split()

def text(n):
    out, size = [], 0
    while size < n:
        line = " ".join(rng.choice(WORDS) for _ in range(12)) + "\n"
        out.append(line)
        size += len(line)
    return "".join(out)[:n].encode()

def put(rel, data):
    path = os.path.join(corpus, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

# 700 random files and 600 text files, 64 KiB to 448 KiB.
for i in range(700):
    put(f"random/{i // 100}/r{i}.bin", rng.randbytes(rng.randrange(64 * KiB, 448 * KiB)))
for i in range(600):
    put(f"text/{i // 100}/t{i}.txt", text(rng.randrange(64 * KiB, 448 * KiB)))

# 400 copies of ELF programs.
elves = []
for name in sorted(os.listdir("/usr/bin")):
    p = os.path.join("/usr/bin", name)
    if os.path.isfile(p) and not os.path.islink(p) and 32 * KiB < os.path.getsize(p) < 2 * MiB:
        with open(p, "rb") as f:
            if f.read(4) == b"\x7fELF":
                elves.append(p)
for i in range(400):
    src = elves[i % len(elves)]
    dst = os.path.join(corpus, f"elf/{i // 100}/e{i}")
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    shutil.copyfile(src, dst)

# 299 ZIP archives of four members each.
for i in range(299):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for m in range(4):
            data = text(rng.randrange(32 * KiB, 160 * KiB)) if m % 2 == 0 else \
                rng.randbytes(rng.randrange(16 * KiB, 128 * KiB))
            z.writestr(f"member{m}.{'txt' if m % 2 == 0 else 'bin'}", data)
    put(f"zip/{i // 100}/z{i}.zip", buf.getvalue())

# One 512 MiB file, written in pieces.
with open(os.path.join(corpus, "large.bin"), "wb") as f:
    for _ in range(64):
        f.write(rng.randbytes(8 * MiB))

put("../small.txt", b"a small clean file\n")

# The database sources.
alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
def word(n):
    return "".join(rng.choice(alnum) for _ in range(n))
rules = []
for i in range(10000):
    kind = i % 10
    if kind < 7:
        body = f'    $a = "{word(rng.randrange(10, 24))}"\n    $b = "{word(rng.randrange(10, 24))}"\n'
        cond = "$a or $b" if kind % 2 else "$a and $b"
    elif kind < 9:
        body = f'    $a = "{word(rng.randrange(10, 24))}" nocase\n'
        cond = "$a"
    else:
        hexes = " ".join(f"{rng.randrange(256):02X}" for _ in range(6))
        body = f"    $a = {{ {hexes} ?? {rng.randrange(256):02X} {rng.randrange(256):02X} }}\n"
        cond = "$a"
    conf = "high" if i % 3 == 0 else "low"
    rules.append(f"rule Bench.R{i} {{\n  meta:\n    confidence = {conf}\n  strings:\n{body}"
                 f"  condition:\n    {cond}\n}}\n")
with open(os.path.join(work, "db", "bench.kavex"), "w") as f:
    f.write("".join(rules))
with open(os.path.join(work, "db", "sha256.txt"), "w") as f:
    f.writelines(f"{rng.randbytes(32).hex()} Bench.Sha.{i}\n" for i in range(100000))
with open(os.path.join(work, "db", "md5.txt"), "w") as f:
    f.writelines(f"{rng.randbytes(16).hex()} Bench.Md5.{i}\n" for i in range(100000))
PY
  "$kavex" db build --rules "$work/db/bench.kavex" --hashes "$work/db/sha256.txt" \
    --md5 "$work/db/md5.txt" --out "$work/db/bench.kdb" | tail -3
  touch "$work/.complete"
fi

files=$(find "$work/corpus" -type f | wc -l)
bytes=$(find "$work/corpus" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
echo "corpus: $files files, $bytes bytes; database: $(stat -c %s "$work/db/bench.kdb") bytes"

pin=""
command -v taskset >/dev/null && pin="taskset -c 0"
db="$work/db/bench.kdb"

# The second command scans with the small built-in database from an empty folder: the cost
# of starting the program at all, which the large database's start-up includes.
hyperfine --warmup 3 --runs 30 --export-json "$work/startup.json" -i \
  "$pin $kavex scan --quiet --db $db $work/small.txt" \
  "cd $work && $pin $kavex scan --quiet $work/small.txt"
hyperfine --warmup 1 --runs 3 --export-json "$work/corpus.json" -i \
  "$pin $kavex scan --quiet --db $db $work/corpus"

python3 - "$work" "$bytes" <<'PY'
import json, os, sys
work, total = sys.argv[1], int(sys.argv[2])
starts = json.load(open(os.path.join(work, "startup.json")))["results"]
start, floor = starts[0], starts[1]
scan = json.load(open(os.path.join(work, "corpus.json")))["results"][0]
print(f"start-up on one small file: {start['mean'] * 1000:.1f} ms (target < 30 ms; "
      f"{floor['mean'] * 1000:.1f} ms with the built-in database)")
print(f"corpus throughput: {total / 1048576 / scan['mean']:.0f} MiB/s "
      f"(target >= 180 MiB/s; {scan['mean']:.2f} s for {total / 1048576:.0f} MiB)")
PY
