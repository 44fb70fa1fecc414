#!/usr/bin/env bash
# Runs one Windows program under wine, in the prefix of the build folder (QP_WINEPREFIX, prepared by
# wine-prefix.sh), without wine's own diagnostics.
set -euo pipefail
: "${QP_WINEPREFIX:?set QP_WINEPREFIX to the wine prefix of the build folder}"
export WINEPREFIX=$QP_WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
