# The Slurm recipes of docs/batch.md, run as written on a real cluster of
# one node: this test's own munged, slurmctld and slurmd, with their
# configuration, sockets, state and logs in its temporary directory. The
# array is submitted, a slice fails on purpose (a broken input), the failed
# tasks found with scontrol are re-run after the repair, and every output is
# compared with a -j run; then the split beyond MaxArraySize.
. "$(dirname "$0")/common.sh"
need munged slurmctld slurmd sbatch squeue scontrol perl diff paste
[ "$(id -u)" = 0 ] || { [ "${CI:-}" = true ] && fail "needs root (the daemons run as root here)"; echo "skipped: not root"; exit 77; }

mkdir -p munge munge-socket slurm/state slurm/spool slurm/log
chmod 700 munge
chmod 755 munge-socket
dd if=/dev/urandom of=munge/munge.key bs=1024 count=1 2>/dev/null
chmod 400 munge/munge.key
munged -F --socket="$work/munge-socket/munge.sock" --key-file="$work/munge/munge.key" \
  --pid-file="$work/munge/munged.pid" --seed-file="$work/munge/munged.seed" --log-file="$work/munge/munged.log" \
  > munge/munged.out 2>&1 &
started $!
wait_for "test -S '$work/munge-socket/munge.sock'" 20 || { cat munge/munged.out >&2; fail "munged did not start"; }

SLURM_CONF="$work/slurm/slurm.conf"
export SLURM_CONF
write_conf() {
  cat > "$SLURM_CONF" <<CONF
ClusterName=morphtest
SlurmctldHost=$(hostname -s)(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge-socket/munge.sock
CredType=cred/munge
StateSaveLocation=$work/slurm/state
SlurmdSpoolDir=$work/slurm/spool
SlurmctldPidFile=$work/slurm/slurmctld.pid
SlurmdPidFile=$work/slurm/slurmd.pid
SlurmctldLogFile=$work/slurm/log/slurmctld.log
SlurmdLogFile=$work/slurm/log/slurmd.log
PlugStackConfig=$work/slurm/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
ReturnToService=2
MaxArraySize=$1
NodeName=morphnode NodeHostname=$(hostname -s) NodeAddr=127.0.0.1 CPUs=128 State=UNKNOWN
PartitionName=morph Nodes=morphnode Default=YES MaxTime=INFINITE State=UP
CONF
}
ctld_port=$(free_port)
slurmd_port=$(free_port)
: > slurm/plugstack.conf
write_conf 1001
start_controller() {
  slurmctld -D -i >> slurm/log/slurmctld.out 2>&1 &
  controller=$!
  started $controller
}
start_controller
slurmd -D -N morphnode > slurm/log/slurmd.out 2>&1 &
started $!
at_exit 'scancel --quiet --partition=morph 2>/dev/null'
wait_for "sinfo -h -N -o %t | grep -qx idle" 60 ||
  { tail slurm/log/*.out slurm/log/*.log >&2; fail "the Slurm node did not come up"; }

# Waits until no job of this cluster is pending or running.
wait_jobs() {
  wait_for '[ -z "$(squeue -h -o %i)" ]' "${1:-240}" || { squeue >&2; fail "jobs did not finish"; }
}
# Each task of job $1 as "TASK EXIT", sorted.
task_exits() {
  scontrol -o show job "$1" | sed -n 's/.* ArrayTaskId=\([0-9]*\) .* ExitCode=\([0-9]*\):.*/\1 \2/p' | sort -n
}

make_legacy newline
break_one legacy/b/broken.gif
names=$(find legacy -type f -print0 | tr -cd '\0' | wc -c)

# The array: the broken input's slice fails, every other task converts its
# slice; the results name every input once.
run_block 8 || { cat block.err >&2; fail "block 8 (submitting the array)"; }
job=$(cat job.txt)
wait_jobs
task_exits "$job" > exits.txt
[ "$(wc -l < exits.txt)" -eq 32 ] || { cat exits.txt >&2; fail "the array ran $(wc -l < exits.txt) tasks, not 32"; }
awk '$2 != 0 { print $1 }' exits.txt > failed.txt
[ "$(wc -l < failed.txt)" -eq 1 ] || { cat exits.txt >&2; fail "not exactly the broken input's task failed"; }
broken_slice=$(grep -l 'legacy/b/broken.gif' results/slice-*.jsonl | sed 's/.*slice-\([0-9]*\)\.jsonl/\1/')
[ "$broken_slice" = "$(cat failed.txt)" ] || fail "task $(cat failed.txt) failed, the broken input is slice $broken_slice's"
[ "$(cat results/slice-*.jsonl | wc -l)" -eq "$names" ] || fail "the results do not name every input once"

# The results gathered: exactly the broken input failed.
run_block 9 || { cat block.err >&2; fail "block 9 (gathering the results)"; }
[ "$(wc -l < block.out)" -eq 1 ] && grep -q '"input":"legacy/b/broken.gif"' block.out ||
  { cat block.out >&2; fail "block 9 did not list the broken input alone"; }

# The repair, then exactly the failed tasks again: the same slice each,
# its other outputs left alone.
repair_one legacy/b/broken.gif
make_reference
run_block 10 || { cat block.err >&2; fail "block 10 (re-running the failed tasks)"; }
rerun=$(cat rerun.txt)
wait_jobs
task_exits "$rerun" > rerun-exits.txt
[ "$(awk '{ print $1 }' rerun-exits.txt)" = "$(cat failed.txt)" ] || { cat rerun-exits.txt >&2; fail "the re-run ran other tasks"; }
awk '$2 != 0 { exit 1 }' rerun-exits.txt || { cat rerun-exits.txt >&2; fail "a re-run task failed"; }
grep -q '"input":"legacy/b/broken.gif".*"status":"converted"' "results/slice-$broken_slice.jsonl" ||
  fail "the re-run did not convert the repaired input"
if grep -v 'legacy/b/broken.gif' "results/slice-$broken_slice.jsonl" | grep -q '"status":"converted"'; then
  fail "the re-run converted again what its first run made"
fi
same_as_reference png "blocks 8 to 10"

# More slices than an array may hold: MaxArraySize 5 (highest index 4),
# 10 slices in arrays of 4, 4 and 2 tasks.
# (slurmctld reads MaxArraySize when it starts.)
write_conf 5
kill "$controller"
wait_for "! kill -0 $controller" 30 || fail "slurmctld did not stop"
start_controller
wait_for "scontrol show config | grep -q 'MaxArraySize *= 5\$'" 30 || fail "slurmctld did not start again"
wait_for "sinfo -h -N -o %t | grep -qx idle" 60 || fail "the Slurm node did not come back"
sbatch --array=0-5 --wrap=true > /dev/null 2>&1 && fail "an array beyond MaxArraySize was taken"
block 11 > block11.sh
grep -q '^slices=4000 per=1000$' block11.sh || fail "block 11 does not set slices=4000 per=1000"
sed -i 's/^slices=4000 per=1000$/slices=10 per=4/' block11.sh
rm -rf png results
sh block11.sh > block.out 2> block.err || { cat block.err >&2; fail "block 11 (beyond MaxArraySize)"; }
[ "$(wc -l < jobs.txt)" -eq 3 ] || fail "block 11 submitted $(wc -l < jobs.txt) arrays, not 3"
wait_jobs
for j in $(cat jobs.txt); do task_exits "$j"; done > split-exits.txt
[ "$(awk '$2 == 0' split-exits.txt | wc -l)" -eq 10 ] || { cat split-exits.txt >&2; fail "not 10 tasks converted their slice"; }
[ "$(ls results | wc -l)" -eq 10 ] && [ "$(cat results/*.jsonl | wc -l)" -eq "$names" ] ||
  fail "the 10 slices do not name every input once"
same_as_reference png "block 11"
echo "slurm recipes: ok"
