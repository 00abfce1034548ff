#!/bin/sh
# A batch of a million names (hard links to four small pictures, in a
# temporary directory): the time and peak memory of planning and converting
# it with -j, of a re-run with --skip-existing, and of one slice of 32 and
# of every slice in turn. A benchmark, not a test: run by hand.
#   sh bench/batch-million.sh build/bin/morphast [NAMES] [JOBS]
set -eu
morphast=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
names=${2:-1000000}
jobs=${3:-$(nproc)}
sample=$(cd "$(dirname "$0")/.." && pwd)/morphast/tintcard.pcx
work=$(mktemp -d "${TMPDIR:-/tmp}/morph-million.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir seed
"$morphast" --convert "$sample" seed/a.pcx --size 32x24 --quiet
"$morphast" --convert "$sample" seed/b.gif --size 32x24 --colours 256 --quiet
"$morphast" --convert "$sample" seed/c.tga --size 32x24 --colours rgb --quiet
"$morphast" --convert "$sample" seed/d.ras --type sun --size 32x24 --colours 256 --quiet
# Ten copies of each (a file takes at most 65,000 links on ext4), 1000
# names a directory, as a tree of scans would hold them.
for f in seed/*; do
  for k in 1 2 3 4 5 6 7 8 9; do cp "$f" "seed/$k$(basename "$f")"; done
done
perl -e '
  my ($n) = @ARGV; opendir(my $d, "seed") or die; my @seed = sort grep { !/^\./ } readdir($d);
  for (my $i = 0; $i < $n; ++$i) {
    my $dir = sprintf("legacy/d%04d", int($i / 1000));
    mkdir "legacy"; mkdir $dir;
    my $s = $seed[$i % @seed]; my ($ext) = $s =~ /(\.\w+)$/;
    link("seed/$s", sprintf("%s/IMG_%07d%s", $dir, $i, $ext)) or die "link: $!";
  }' "$names"
find legacy -type f -print0 > list0
measure() {
  label=$1
  shift
  /usr/bin/time -f "$label: %e s, peak %M KiB" "$@"
}
measure "convert -j $jobs" "$morphast" --convert --files-from list0 --null --output-dir png --keep-tree --type png -j "$jobs" --quiet
measure "re-run --skip-existing -j $jobs" "$morphast" --convert --files-from list0 --null --output-dir png --keep-tree --type png -j "$jobs" --skip-existing --quiet
measure "slice 0/32 --skip-existing" "$morphast" --convert --files-from list0 --null --slice 0/32 --output-dir png --keep-tree --type png --skip-existing --quiet
rm -rf png
measure "slice 0/32, converting" "$morphast" --convert --files-from list0 --null --slice 0/32 --output-dir png --keep-tree --type png -j "$jobs" --quiet
start=$(date +%s.%N)
i=1
while [ $i -lt 32 ]; do
  "$morphast" --convert --files-from list0 --null --slice $i/32 --output-dir png --keep-tree --type png -j "$jobs" --quiet
  i=$((i + 1))
done
echo "slices 1 to 31 in turn: $(echo "$(date +%s.%N) - $start" | bc) s"
[ "$(find png -type f | wc -l)" -eq "$names" ] && echo "every name converted once"
