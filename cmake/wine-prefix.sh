#!/usr/bin/env bash
# Creates or starts the wine prefix given as $1. Without this first start, wine's background services
# start inside the first test and keep its output pipes open.
set -euo pipefail
prefix=$1
mkdir -p "$prefix"
WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wine wineboot >/dev/null 2>&1 </dev/null
