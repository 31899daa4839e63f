#!/usr/bin/env bash
# The demo, run in the prefix given by WINEPREFIX.
set -euo pipefail
BIN="$1"
wine "$BIN/qorn_demo.exe" 2>/dev/null </dev/null | tr -d '\r'
