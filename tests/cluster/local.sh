# The recipes of docs/batch.md for one machine (-j, --skip-existing with
# --results json, xargs, the inventory), run as written over a small tree of
# awkward names, each output compared with a -j reference run.
. "$(dirname "$0")/common.sh"
need find xargs diff

[ "$(block_count)" -eq "$doc_blocks" ] ||
  fail "docs/batch.md has $(block_count) command blocks, the cluster tests run $doc_blocks"

make_legacy newline
make_reference

# -j in one process, then again: everything up to date.
run_block 1 || { cat block.err >&2; fail "block 1 (one machine, -j)"; }
same_as_reference png "block 1"
run_block 2 || { cat block.err >&2; fail "block 2 (re-run with --skip-existing)"; }
names=$(find legacy -type f -print0 | tr -cd '\0' | wc -c)
[ "$(cat block.out)" -eq "$names" ] || fail "block 2 skipped $(cat block.out) of $names"
[ "$(wc -l < done.jsonl)" -eq "$names" ] || fail "block 2 wrote $(wc -l < done.jsonl) result lines for $names inputs"

# xargs over fresh outputs, then a stale one (its input changed) is redone.
rm -rf png
run_block 3 || { cat block.err >&2; fail "block 3 (xargs)"; }
same_as_reference png "block 3"
kept=$(stat -c %y png/legacy/b/x.png)
sleep 1
touch legacy/top.pcx
run_block 3 || fail "block 3 again"
[ png/legacy/top.png -nt legacy/top.pcx ] || fail "a stale output was not redone"
[ "$(stat -c %y png/legacy/b/x.png)" = "$kept" ] || fail "an up-to-date output was redone"
same_as_reference png "block 3 again"

# The inventory names every file once.
run_block 4 || { cat block.err >&2; fail "block 4 (identify)"; }
[ "$(grep -c '"error":null' inventory.jsonl)" -eq "$names" ] || fail "the inventory misses files"

# A broken input: the batch goes on, says which failed, and exits 1.
break_one legacy/a/broken.gif
run_block 1 && fail "block 1 with a broken input reported success"
grep -q 'legacy/a/broken.gif' block.err || fail "the broken input was not named"
same_as_reference png "block 1, a broken input"
echo "local recipes: ok"
