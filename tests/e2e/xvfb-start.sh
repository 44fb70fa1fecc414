#!/bin/sh
# Starts the X server the end-to-end tests share; its display number goes to $QP_XVFB_DIR/display.
set -eu
mkdir -p "$QP_XVFB_DIR"
# A server left by an earlier run that never reached its stop step (a repeated or interrupted run).
[ -f "$QP_XVFB_DIR/pid" ] && kill -TERM "$(cat "$QP_XVFB_DIR/pid")" 2>/dev/null || true
rm -f "$QP_XVFB_DIR/display" "$QP_XVFB_DIR/display.fifo"
mkfifo "$QP_XVFB_DIR/display.fifo"
setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$QP_XVFB_DIR/display.fifo" </dev/null >/dev/null 2>&1 &
echo $! >"$QP_XVFB_DIR/pid"
# Xvfb writes the number once it accepts clients.
read -r display <"$QP_XVFB_DIR/display.fifo"
rm -f "$QP_XVFB_DIR/display.fifo"
echo ":$display" >"$QP_XVFB_DIR/display"
