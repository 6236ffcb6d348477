#!/usr/bin/env bash
# Installs the listening page's npm packages into a build folder, exactly as
# its lock file pins them (integrity checked, no install scripts run).
#   scripts/page-deps.sh PAGE_SOURCE_DIR TARGET_DIR
set -euo pipefail
source_dir=$1
target=$2
mkdir -p "$target"
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$target/"
cd "$target"
npm ci --no-audit --no-fund --ignore-scripts --loglevel=error
touch node_modules/opus-decoder/dist/opus-decoder.min.js
