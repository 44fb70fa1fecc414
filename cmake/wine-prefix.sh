#!/usr/bin/env bash
# Creates or starts the wine prefix given as $1. Without this first start, wine's background services
# start inside the first test and keep its output pipes open. A program given as $2 is installed as the
# prefix's powershell.exe, where Windows keeps the real one.
set -euo pipefail
prefix=$1
mkdir -p "$prefix"
WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wine wineboot >/dev/null 2>&1 </dev/null
if [ $# -ge 2 ]; then
  folder=$prefix/drive_c/windows/system32/WindowsPowerShell/v1.0
  mkdir -p "$folder"
  cp -f "$2" "$folder/powershell.exe"
fi
