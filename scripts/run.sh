#!/usr/bin/env bash
# Sets up, builds and starts the Veltmoor window. Settings ("Veltmoor.ini") are read from
# and created in the current directory.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/build.sh"
exec "$here/build/ui/veltmoor" "$@"
