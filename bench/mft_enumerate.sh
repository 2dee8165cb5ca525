#!/bin/sh
# Times the raw $MFT inventory of a real NTFS image of 100,000 files against a directory
# walk of the same image mounted with ntfs-3g (`find <mount> -type f | wc -l`), with
# hyperfine, then runs the in-process benchmark (records per second) on the same image.
#
#   image   512 MiB, made by mkntfs; 100 folders of 1,000 files of 0 to 299 bytes, written
#           through an ntfs-3g mount (about 35 seconds).
#
# KAVEX_BENCH_NTFS_SIZE (default 512M) and KAVEX_BENCH_NTFS_FOLDERS (default 100) make a
# larger volume: 2G and 300 give 300,000 files in about three minutes.
#
# Usage: bench/mft_enumerate.sh [path/to/kavex]   (default: build/release/cli/kavex)
# Needs root, /dev/fuse, mkntfs, ntfs-3g and hyperfine. The image is made once into
# $KAVEX_BENCH_DIR (default /tmp/kavex-bench-ntfs) and reused; delete it for a new one.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
kavex=${1:-$here/../build/release/cli/kavex}
kavex=$(cd "$(dirname "$kavex")" && pwd)/$(basename "$kavex")
bench=$(dirname "$kavex")/../bench/bench_mft_enumerate
work=${KAVEX_BENCH_DIR:-/tmp/kavex-bench-ntfs}
[ -x "$kavex" ] || { echo "no kavex executable at $kavex" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed" >&2; exit 1; }

img="$work/vol.img"
mnt="$work/m"
mkdir -p "$mnt"
if [ ! -f "$work/.complete" ]; then
  rm -f "$img"
  truncate -s "${KAVEX_BENCH_NTFS_SIZE:-512M}" "$img"
  mkntfs -F -Q "$img" >/dev/null 2>&1
  ntfs-3g "$img" "$mnt"
  python3 - "$mnt" "${KAVEX_BENCH_NTFS_FOLDERS:-100}" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(int(sys.argv[2])):
    folder = os.path.join(root, "folder%d" % d)
    os.mkdir(folder)
    for f in range(1000):
        with open(os.path.join(folder, "document-%d.txt" % f), "w") as out:
            out.write("x" * (f % 300))
PY
  umount "$mnt"
  touch "$work/.complete"
fi

ntfs-3g -o ro "$img" "$mnt"
trap 'umount "$mnt"' EXIT
"$kavex" mft list --volume "$img" | head -1
/usr/bin/time -f "mft list: %U s user, %S s system, %e s wall, %M KiB peak" \
  "$kavex" mft list --volume "$img" >/dev/null
hyperfine --warmup 2 --runs 10 \
  "$kavex mft list --volume $img" \
  "find $mnt -type f | wc -l"
if [ -x "$bench" ]; then
  KAVEX_BENCH_NTFS_IMAGE="$img" "$bench"
fi
