#!/bin/sh
# Compares `kavex scan` with two peer scanners on one seeded corpus and the same signatures:
# a rule engine (`yara -C -p 1`, compiled rules) and an AV engine (`clamscan --allmatch`).
#
#   signatures  1,000 rules of 10 text literals each (kavex rules and yara rules, any literal
#               matches), 100,000 SHA-256 and 100,000 MD5 digests with file sizes (ClamAV
#               .hsb/.hdb lines, given to kavex with --clamav-hashes and to clamscan with -d).
#   corpus      random, text, ELF copies from /usr/bin and ZIPs of text and random members,
#               plus planted files: text carrying one rule literal, files whose SHA-256 or
#               MD5 is listed. `small` (default, about a minute in all) is a tenth of `full`
#               (2,000 files, about 1.17 GB, the size the throughput figures are quoted at).
#
# Usage: bench/peers.sh [small|full] [path/to/kavex]
# The peers are installed from Debian with apt-get when missing (the AV engine's own
# updater is never run: it scans with the generated signatures only). Every run is pinned
# to one core (PEERS_CPU, default 0) and the tools run interleaved, round by round, so
# a change of machine load falls on all three alike. The corpus goes to $PEERS_DIR
# (default /tmp/kavex-peers-<scale>) and is reused; delete it to make a new one. Before
# timing, each tool scans the tree once and every planted signature it carries must be
# found, or the script fails. Results: tree and text throughput in MB/s (10^6 bytes),
# start-up on a 6-byte file, peak RSS scanning one large random file, and ratios to kavex.
set -eu

scale=${1:-small}
case "$scale" in
  small) files=200 big_mib=128 rounds=3 ;;
  full) files=2000 big_mib=512 rounds=5 ;;
  *) echo "usage: bench/peers.sh [small|full] [path/to/kavex]" >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
kavex=${2:-$here/../build/release/cli/kavex}
kavex=$(cd "$(dirname "$kavex")" && pwd)/$(basename "$kavex")
work=${PEERS_DIR:-/tmp/kavex-peers-$scale}
cpu=${PEERS_CPU:-0}
[ -x "$kavex" ] || { echo "no kavex executable at $kavex" >&2; exit 1; }

need=""
command -v yara >/dev/null && command -v yarac >/dev/null || need="$need yara"
command -v clamscan >/dev/null || need="$need clamav"
command -v hyperfine >/dev/null || need="$need hyperfine"
command -v taskset >/dev/null || need="$need util-linux"
[ -x /usr/bin/time ] || need="$need time"
if [ -n "$need" ]; then
  echo "installing$need"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  # shellcheck disable=SC2086
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $need \
    >/dev/null
fi

if [ ! -f "$work/.complete" ]; then
  rm -rf "$work"
  mkdir -p "$work/tree" "$work/db/clamav" "$work/db/yara"
  python3 - "$work" "$files" "$big_mib" <<'PY'
import hashlib, io, json, os, random, shutil, sys, zipfile

work, files, big_mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
tree = os.path.join(work, "tree")
rng = random.Random(20261212)
KiB, MiB = 1024, 1024 * 1024
RULES, LITERALS, HASHES, PLANTS = 1000, 10, 100000, 10
WORDS = ("alpha beta gamma delta window system report table value index stream "
         "letter number config server client buffer memory thread signal").split()

# Text files are slices of one pool of lines.
pool = "".join(" ".join(rng.choice(WORDS) for _ in range(12)) + "\n"
               for _ in range(60000)).encode()
def text(n):
    out = bytearray()
    while len(out) < n:
        start = rng.randrange(len(pool) // 2)
        out += pool[start:start + n - len(out)]
    return bytes(out)

def put(rel, data):
    path = os.path.join(tree, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path

# Signatures: random alphanumeric literals, rule k is found by any of its ten.
alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
lits = [["".join(rng.choice(alnum) for _ in range(rng.randrange(10, 24)))
         for _ in range(LITERALS)] for _ in range(RULES)]
with open(os.path.join(work, "db", "peers.kavex"), "w") as f:
    for k, ls in enumerate(lits):
        body = "".join(f'    $s{j} = "{s}"\n' for j, s in enumerate(ls))
        f.write(f"rule Peer.R{k} {{\n  meta:\n    confidence = high\n  strings:\n{body}"
                f"  condition:\n    any of them\n}}\n")
with open(os.path.join(work, "db", "yara", "peers.yar"), "w") as f:
    for k, ls in enumerate(lits):
        body = "".join(f'    $s{j} = "{s}"\n' for j, s in enumerate(ls))
        f.write(f"rule R{k} {{\n  strings:\n{body}  condition:\n    any of them\n}}\n")

# Expected findings: relative path -> (kavex name, yara rule or None, clamav name or None).
expect = {}

# The corpus: per tenth of `files`, 35 % random, 30 % text, 20 % ELF, 15 % ZIP.
n_random, n_text, n_elf = files * 35 // 100, files * 30 // 100, files * 20 // 100
n_zip = files - n_random - n_text - n_elf - 3 * PLANTS
for i in range(n_random):
    put(f"random/{i // 100}/r{i}.bin", rng.randbytes(rng.randrange(64 * KiB, 1536 * KiB)))
for i in range(n_text):
    put(f"text/{i // 100}/t{i}.txt", text(rng.randrange(64 * KiB, 1216 * KiB)))
elves = []
for name in sorted(os.listdir("/usr/bin")):
    p = os.path.join("/usr/bin", name)
    if os.path.isfile(p) and not os.path.islink(p) and 32 * KiB < os.path.getsize(p) < 4 * MiB:
        with open(p, "rb") as f:
            if f.read(4) == b"\x7fELF":
                elves.append(p)
for i in range(n_elf):
    dst = os.path.join(tree, f"elf/{i // 100}/e{i}")
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    shutil.copyfile(elves[i % len(elves)], dst)
for i in range(n_zip):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for m in range(4):
            data = text(rng.randrange(64 * KiB, 512 * KiB)) if m % 2 == 0 else \
                rng.randbytes(rng.randrange(32 * KiB, 256 * KiB))
            z.writestr(f"member{m}.{'txt' if m % 2 == 0 else 'bin'}", data)
    put(f"zip/{i // 100}/z{i}.zip", buf.getvalue())

# Planted files: a rule literal in text, listed SHA-256 and MD5 digests of random files.
sized = lambda: rng.randrange(4 * KiB, 512 * KiB)
sha_lines, md5_lines = [], []
for p in range(PLANTS):
    k = rng.randrange(RULES)
    body = text(rng.randrange(16 * KiB, 256 * KiB))
    at = rng.randrange(len(body))
    put(f"plant/rule{p}.txt", body[:at] + lits[k][p % LITERALS].encode() + body[at:])
    expect[f"plant/rule{p}.txt"] = (f"Peer.R{k}", f"R{k}", None)
    data = rng.randbytes(sized())
    put(f"plant/sha{p}.bin", data)
    sha_lines.append(f"{hashlib.sha256(data).hexdigest()}:{len(data)}:Peer.Sha.{p}\n")
    expect[f"plant/sha{p}.bin"] = (f"Peer.Sha.{p}", None, f"Peer.Sha.{p}")
    data = rng.randbytes(sized())
    put(f"plant/md5{p}.bin", data)
    md5_lines.append(f"{hashlib.md5(data).hexdigest()}:{len(data)}:Peer.Md5.{p}\n")
    expect[f"plant/md5{p}.bin"] = (f"Peer.Md5.{p}", None, f"Peer.Md5.{p}")
sha_lines += [f"{rng.randbytes(32).hex()}:{sized()}:Peer.Sha.{i}\n"
              for i in range(PLANTS, HASHES)]
md5_lines += [f"{rng.randbytes(16).hex()}:{sized()}:Peer.Md5.{i}\n"
              for i in range(PLANTS, HASHES)]
rng.shuffle(sha_lines)
rng.shuffle(md5_lines)
with open(os.path.join(work, "db", "clamav", "peers.hsb"), "w") as f:
    f.writelines(sha_lines)
with open(os.path.join(work, "db", "clamav", "peers.hdb"), "w") as f:
    f.writelines(md5_lines)
with open(os.path.join(work, "expect.json"), "w") as f:
    json.dump(expect, f)

with open(os.path.join(work, "big.bin"), "wb") as f:
    for _ in range(big_mib // 8):
        f.write(rng.randbytes(8 * MiB))
with open(os.path.join(work, "small.txt"), "wb") as f:
    f.write(b"hello\n")
PY
  "$kavex" db build --rules "$work/db/peers.kavex" --clamav-hashes "$work/db/clamav/peers.hsb" \
    --clamav-hashes "$work/db/clamav/peers.hdb" --out "$work/db/peers.kdb" | tail -3
  yarac "$work/db/yara/peers.yar" "$work/db/yara/peers.yarc"
  touch "$work/.complete"
fi

tree="$work/tree"
db="$work/db/peers.kdb"
yrules="$work/db/yara/peers.yarc"
cdb="$work/db/clamav"
pin="taskset -c $cpu"
# ClamAV's default size limits would leave the large file (and big ZIPs) unread.
climits="--max-filesize=4000M --max-scansize=4000M"
k_cmd() { echo "$pin $kavex scan --quiet --db $db $1"; }
y_cmd() { echo "$pin yara -C -p 1 -r $yrules $1"; }
c_cmd() { echo "$pin clamscan --allmatch --no-summary -r $climits -d $cdb $1"; }

bytes_of() { find "$1" -type f -printf '%s\n' | awk '{s += $1} END {print s}'; }
tree_bytes=$(bytes_of "$tree")
text_bytes=$(bytes_of "$tree/text")
echo "corpus: $(find "$tree" -type f | wc -l) files, $tree_bytes bytes ($text_bytes of text);" \
  "kavex database $(stat -c %s "$db") bytes; pinned to cpu $cpu"

# Every planted signature must be found by each tool that carries it.
"$kavex" scan --json --db "$db" "$tree" >"$work/found.kavex" || true
yara -C -p 1 -r "$yrules" "$tree" >"$work/found.yara" || true
# shellcheck disable=SC2086
clamscan --allmatch --no-summary --infected -r $climits -d "$cdb" "$tree" \
  >"$work/found.clamav" 2>/dev/null || true
python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
tree = os.path.join(work, "tree")
expect = json.load(open(os.path.join(work, "expect.json")))
rel = lambda p: os.path.relpath(p, tree)
kavex = set()
for line in open(os.path.join(work, "found.kavex")):
    obj = json.loads(line)
    if "name" in obj and "path" in obj:
        kavex.add((rel(obj["path"]), obj["name"]))
yara = {(rel(l.split(" ", 1)[1].strip()), l.split(" ", 1)[0])
        for l in open(os.path.join(work, "found.yara")) if " " in l}
clam = set()
for l in open(os.path.join(work, "found.clamav")):
    if l.rstrip().endswith(" FOUND"):
        path, name = l.rstrip()[:-len(" FOUND")].rsplit(": ", 1)
        clam.add((rel(path), name.removesuffix(".UNOFFICIAL")))
missing = []
for path, (k, y, c) in expect.items():
    for tool, want, got in (("kavex", k, kavex), ("yara", y, yara), ("clamscan", c, clam)):
        if want is not None and (path, want) not in got:
            missing.append(f"{tool} missed {want} in {path}")
print(f"planted: {len(expect)} files; found by kavex {len(kavex)}, yara {len(yara)}, "
      f"clamscan {len(clam)} findings")
if missing:
    print("\n".join(missing))
    sys.exit(1)
PY

rm -f "$work"/round-*.json
r=1
while [ "$r" -le "$rounds" ]; do
  warm=0
  [ "$r" -eq 1 ] && warm=1
  hyperfine -N -i --style none --warmup "$warm" --runs 1 --export-json "$work/round-tree-$r.json" \
    "$(k_cmd "$tree")" "$(y_cmd "$tree")" "$(c_cmd "$tree")" >/dev/null 2>&1
  hyperfine -N -i --style none --warmup "$warm" --runs 2 --export-json "$work/round-text-$r.json" \
    "$(k_cmd "$tree/text")" "$(y_cmd "$tree/text")" "$(c_cmd "$tree/text")" >/dev/null 2>&1
  hyperfine -N -i --style none --warmup 2 --runs 10 --export-json "$work/round-start-$r.json" \
    "$(k_cmd "$work/small.txt")" "$(y_cmd "$work/small.txt")" "$(c_cmd "$work/small.txt")" \
    >/dev/null 2>&1
  r=$((r + 1))
done

rss() { /usr/bin/time -v "$@" >/dev/null 2>"$work/time.txt" || true
  awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt"; }
# shellcheck disable=SC2046
k_rss=$(rss $(k_cmd "$work/big.bin"))
# shellcheck disable=SC2046
y_rss=$(rss $(y_cmd "$work/big.bin"))
# shellcheck disable=SC2046
c_rss=$(rss $(c_cmd "$work/big.bin"))

python3 - "$work" "$rounds" "$tree_bytes" "$text_bytes" "$k_rss" "$y_rss" "$c_rss" \
  "$big_mib" <<'PY'
import json, os, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
tree_bytes, text_bytes = int(sys.argv[3]), int(sys.argv[4])
rss = [int(x) * 1024 / 1e6 for x in sys.argv[5:8]]
big_mib = sys.argv[8]
def times(kind):
    per = [[], [], []]
    for r in range(1, rounds + 1):
        res = json.load(open(os.path.join(work, f"round-{kind}-{r}.json")))["results"]
        for i in range(3):
            per[i] += res[i]["times"]
    return [statistics.median(t) for t in per]
tree, text, start = times("tree"), times("text"), times("start")
rows = [
    ("tree MB/s", [tree_bytes / 1e6 / t for t in tree], True, "{:.1f}"),
    ("text files MB/s", [text_bytes / 1e6 / t for t in text], True, "{:.1f}"),
    ("start-up on a 6-byte file, ms", [t * 1000 for t in start], False, "{:.1f}"),
    (f"peak RSS on one {big_mib} MiB file, MB", rss, False, "{:.0f}"),
]
print()
print("| | kavex | yara -C -p 1 | clamscan --allmatch | kavex vs yara | kavex vs clamscan |")
print("|---|---|---|---|---|---|")
for label, v, higher, fmt in rows:
    ratio = lambda o: (v[0] / o if higher else o / v[0]) if o and v[0] else float("nan")
    print(f"| {label} | " + " | ".join(fmt.format(x) for x in v) +
          f" | {ratio(v[1]):.2f}x | {ratio(v[2]):.2f}x |")
print("\n(medians over the interleaved rounds; a ratio above 1 means kavex is ahead)")
PY
