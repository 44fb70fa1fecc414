#!/usr/bin/env bash
# Test fixture: starts the CUPS scheduler unless one already runs, and waits until it answers.
# Remembers whether it started it, so cupsd-stop.sh stops only a scheduler of ours.
set -euo pipefail
pid_file=${QP_CUPSD_PID_FILE:-/tmp/quorvel-test-cupsd.pid}

running() { LC_ALL=C lpstat -r 2>/dev/null | grep -q 'scheduler is running'; }

if running; then
  exit 0
fi
setsid /usr/sbin/cupsd -f </dev/null >/dev/null 2>&1 &
echo $! >"$pid_file"
for _ in $(seq 1 200); do
  running && exit 0
  sleep 0.05
done
echo "cupsd did not start" >&2
exit 1
