#!/usr/bin/env bash
# Test fixture: stops the scheduler that cupsd-start.sh started (set QP_KEEP_CUPSD=1 to keep it running).
set -uo pipefail
pid_file=${QP_CUPSD_PID_FILE:-/tmp/quorvel-test-cupsd.pid}
[[ ${QP_KEEP_CUPSD:-0} == 1 ]] && exit 0
[[ -f $pid_file ]] || exit 0
pid=$(cat "$pid_file")
rm -f "$pid_file"
kill -TERM "$pid" 2>/dev/null || exit 0
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || exit 0
  sleep 0.05
done
kill -KILL "$pid" 2>/dev/null
exit 0
