# Shared by the cluster tests: the command blocks of docs/batch.md, a small
# tree of legacy pictures with awkward names, the reference conversion of
# one -j run, and the clean-up of every daemon a test starts (by its pid).
#
# Each test is run as: sh TEST.sh MORPHAST SOURCE_DIR. Status 77 means a
# package is missing (a skip); under CI=true that is a failure instead.

morphast=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
source_dir=$(cd "$2" && pwd)
doc="$source_dir/docs/batch.md"
sample="$source_dir/morphast/tintcard.pcx"
# The number of command blocks in docs/batch.md: a block added there without
# a test that runs it fails this count.
doc_blocks=11

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Skips (77) when a program is missing, fails under CI=true.
need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 && continue
    [ -x "/usr/sbin/$tool" ] && continue
    [ "${CI:-}" = true ] && fail "required tool missing: $tool"
    echo "skipped: tool missing: $tool"
    exit 77
  done
}

# Command block N (1-based) of docs/batch.md, as written.
block() {
  awk -v want="$1" '/^```sh$/ { n++; inside = (n == want); next } /^```$/ { inside = 0; next } inside' "$doc"
}

block_count() {
  grep -c '^```sh$' "$doc"
}

# Runs block N in the current directory with sh; its status is returned and
# its output kept in block.out / block.err.
run_block() {
  block "$1" > "block$1.sh"
  [ -s "block$1.sh" ] || fail "docs/batch.md has no block $1"
  sh "block$1.sh" > block.out 2> block.err
}

work=$(mktemp -d "${TMPDIR:-/tmp}/morph-cluster.XXXXXX") || exit 1
# Daemons' sockets and the nodes' shells must reach it.
chmod 755 "$work"
pids=""
cleanups=""
started() { pids="$1 $pids"; }
at_exit() { cleanups="$1; $cleanups"; }
finish() {
  status=$?
  eval "$cleanups"
  for pid in $pids; do kill "$pid" 2>/dev/null; done
  for pid in $pids; do
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    kill -9 "$pid" 2>/dev/null
  done
  # A failure keeps its directory for a look; a stop (a signal) leaves nothing.
  if [ $status -eq 0 ] || [ $status -eq 77 ] || [ -n "$stopped" ]; then rm -rf "$work"; else echo "kept for a look: $work" >&2; fi
  exit $status
}
stopped=""
trap finish EXIT
trap 'stopped=1; exit 1' INT TERM HUP

# The pictures: two trees whose names meet when flattened (a/x and b/x),
# a capital, blanks, non-ASCII letters, a name without an extension, and
# (with "newline") one holding a newline.
make_legacy() {
  mkdir -p legacy/a legacy/b "legacy/c d" legacy/é
  "$morphast" --convert "$sample" legacy/a/x.gif --colours 256 --quiet || fail "making legacy/a/x.gif"
  cp "$sample" legacy/b/x.pcx
  cp "$sample" "legacy/b/IMG 0001.PCX"
  "$morphast" --convert "$sample" "legacy/c d/café été.tga" --colours rgb --quiet || fail "making a TGA"
  "$morphast" --convert "$sample" legacy/é/Straße.ras --type sun --colours 256 --quiet || fail "making a Sun file"
  "$morphast" --convert "$sample" legacy/é/noext --type xwd --colours 256 --quiet || fail "making an XWD"
  cp "$sample" legacy/top.pcx
  if [ "${1:-}" = newline ]; then
    cp "$sample" "legacy/b/new
line.pcx"
  fi
}

# $1 more names, hard links to one small picture, so that a recipe cutting
# the list into jobs of 256 names gives several jobs.
make_many() {
  mkdir -p legacy/many
  cp "$sample" legacy/many/IMG_0000.PCX
  i=1
  while [ $i -lt "$1" ]; do
    ln legacy/many/IMG_0000.PCX "legacy/many/IMG_$(printf %04d $i).PCX"
    i=$((i + 1))
  done
}

# A broken input (fails its conversion) and its repair (a good picture,
# newer than anything converted before).
break_one() { head -c 600 /dev/zero | tr '\0' 'G' > "$1"; }
repair_one() { sleep 1; cp "$sample" "$1"; touch "$1"; }

# The outputs of one -j run of the same names: the reference every recipe's
# outputs are compared with, byte for byte.
make_reference() {
  find legacy -type f -print0 |
    "$morphast" --convert --files-from - --null --output-dir ref --keep-tree --type png -j 4 --quiet ||
    fail "the -j reference run failed"
}

# Fails unless the tree under $1 holds exactly the reference's files, with
# the same bytes.
same_as_reference() {
  diff -r ref "$1" > diff.out 2>&1 || { cat diff.out >&2; fail "$1 differs from the -j run ($2)"; }
}

# A free TCP port on the loopback interface.
free_port() {
  perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1:0")->sockport'
}

# Waits up to $2 seconds (default 60) for the command $1 to succeed.
wait_for() {
  i=0
  limit=$((${2:-60} * 10))
  until eval "$1" >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -ge $limit ] && return 1
    sleep 0.1
  done
}

cd "$work" || exit 1
mkdir -p bin
ln -s "$morphast" bin/morphast
# The recipes name the script as the source tree has it.
ln -s "$source_dir/scripts" scripts
PATH="$work/bin:$PATH"
export PATH
