#!/usr/bin/env bash
# The installation served by Samba to an SMB client: see smb_test.py.
# Usage: tests/smb/run.sh [BUILD_DIR]      (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/smb_test.py" "$(cd "${1:-$here/../../build}" && pwd)"
