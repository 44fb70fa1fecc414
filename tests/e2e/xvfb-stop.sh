#!/bin/sh
# Stops the X server that xvfb-start.sh started.
set -eu
[ -f "$QP_XVFB_DIR/pid" ] || exit 0
kill -TERM "$(cat "$QP_XVFB_DIR/pid")" 2>/dev/null || true
rm -f "$QP_XVFB_DIR/pid" "$QP_XVFB_DIR/display"
