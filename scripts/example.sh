#!/usr/bin/env bash
# Set-up, install the package and run the example. The install keeps its output in
# build/logs/example-install.log and prints a progress line every 20 s.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "example: building and installing the velmo package into .venv (about two minutes the first time)"
mkdir -p build/logs
if ! scripts/with_progress.sh "example: install" build/logs/example-install.log \
    .venv/bin/python -m pip install -v --disable-pip-version-check --no-build-isolation .; then
  tail -n 60 build/logs/example-install.log >&2
  echo "example: the install failed; full output in build/logs/example-install.log" >&2
  exit 1
fi
echo "example: running examples/map_model.py"
.venv/bin/python examples/map_model.py
