#!/usr/bin/env bash
# Builds the Linux stand-in of the program and runs it (Ctrl-C ends it). Installs what it needs
# first: only what the Linux program itself needs, so a first run takes a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh linux >/dev/null
cmake --preset linux >/dev/null
cmake --build --preset linux
exec build/linux/korvel-companion "$@"
