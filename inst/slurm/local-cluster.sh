#!/bin/sh
# A one-node Slurm cluster on this machine, for trying code bases on a real
# scheduler: the controller and the node both on localhost, configured in a
# folder of its own so that no system file is touched but munge's key.
#
#   sh local-cluster.sh start DIR   # prints the path of slurm.conf on success
#   sh local-cluster.sh stop DIR
#
# It needs root (slurmd runs jobs as their users) and Debian's slurm-wlm and
# munge. It exits non-zero, with a reason on standard error, where the
# cluster cannot start.
set -u
action=${1:-start}
dir=${2:-${TMPDIR:-/tmp}/quillmoss-slurm}
conf="$dir/slurm.conf"

fail() {
  echo "local-cluster: $*" >&2
  exit 1
}

# Stops the daemons and waits for them to end, so that nothing writes into
# the folder once this returns.
stop() {
  for name in slurmd slurmctld; do
    if [ -f "$dir/$name.pid" ]; then
      pid=$(cat "$dir/$name.pid")
      kill "$pid" 2>/dev/null
      waited=0
      while kill -0 "$pid" 2>/dev/null && [ $waited -lt 100 ]; do
        sleep 0.1
        waited=$((waited + 1))
      done
      rm -f "$dir/$name.pid"
    fi
  done
}

if [ "$action" = stop ]; then
  stop
  exit 0
fi

[ "$(id -u)" = 0 ] || fail "needs root: slurmd runs each job as its user"
for tool in slurmctld slurmd munged sinfo sbatch; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool not found (Debian packages slurm-wlm and munge)"
done
mkdir -p "$dir/state" "$dir/spool" "$dir/log" || fail "cannot make $dir"

# munge authenticates the controller, the node and the clients to each other.
# munge -n asks the running daemon for a credential: it fails at once
# where none runs.
if ! munge -n >/dev/null 2>&1; then
  if [ ! -s /etc/munge/munge.key ]; then
    mungekey --create >/dev/null 2>&1 || fail "cannot create /etc/munge/munge.key"
  fi
  mkdir -p /run/munge /var/log/munge /var/lib/munge
  chown -R munge:munge /etc/munge /run/munge /var/log/munge /var/lib/munge 2>/dev/null
  chmod 0700 /etc/munge
  chmod 0400 /etc/munge/munge.key
  if id munge >/dev/null 2>&1; then
    su -s /bin/sh munge -c "munged" >/dev/null 2>&1 || munged --force >/dev/null 2>&1 || fail "munged does not start"
  else
    munged --force >/dev/null 2>&1 || fail "munged does not start"
  fi
fi

# Two ports no one listens on, the controller's and the node's: another
# cluster on this machine (a second test run, a real Slurm) keeps its own.
# The search starts from this shell's process id, so that runs started
# together try different ports first.
listening() {
  hex=$(printf '%04X' "$1")
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null |
    awk -v port=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == port { found = 1 } END { exit !found }'
}
if [ -f "$conf" ] && [ -f "$dir/slurmctld.pid" ] && kill -0 "$(cat "$dir/slurmctld.pid")" 2>/dev/null; then
  ctld_port=$(sed -n 's/^SlurmctldPort=//p' "$conf")
  node_port=$(sed -n 's/^SlurmdPort=//p' "$conf")
else
  ctld_port=$((20000 + ($$ % 4000) * 2))
  tries=0
  while listening "$ctld_port" || listening $((ctld_port + 1)); do
    tries=$((tries + 1))
    [ $tries -lt 200 ] || fail "no two free ports for the controller and the node"
    ctld_port=$((20000 + (ctld_port - 20000 + 2) % 8000))
  done
  node_port=$((ctld_port + 1))
fi

cpus=$(nproc)
memory=$(awk '/MemTotal/ { printf "%d", $2 / 1024 * 0.8 }' /proc/meminfo)
cat > "$conf" <<CONF
ClusterName=quillmoss
SlurmctldHost=localhost
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
ReturnToService=2
MpiDefault=none
SlurmctldPort=$ctld_port
SlurmdPort=$node_port
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
NodeName=localhost CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=local Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF

export SLURM_CONF="$conf"
running() {
  [ -f "$dir/$1.pid" ] && kill -0 "$(cat "$dir/$1.pid")" 2>/dev/null
}
if ! running slurmctld; then
  slurmctld -f "$conf" || fail "slurmctld does not start (see $dir/log/slurmctld.log)"
fi
if ! running slurmd; then
  slurmd -f "$conf" -N localhost || fail "slurmd does not start (see $dir/log/slurmd.log)"
fi
# The node takes a few seconds to register with the controller.
tries=0
while [ $tries -lt 60 ]; do
  state=$(sinfo -h -N -o '%T' 2>/dev/null | head -n 1)
  case "$state" in
    idle*|mixed*|allocated*) echo "$conf"; exit 0 ;;
  esac
  tries=$((tries + 1))
  sleep 1
done
fail "the node did not become idle (state: ${state:-none}; see $dir/log)"
