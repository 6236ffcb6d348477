#!/bin/sh
# Checks that the encoder library exports its seven entry points and nothing else.
set -eu
expected="beCloseStream beDeinitStream beEncodeChunk beInitStream beVersion beWriteInfoTag beWriteVBRHeader"
exports=$(nm -D --defined-only "$1" | awk '{print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$exports" != "$expected" ]; then
  echo "exports: $exports"
  echo "expected: $expected"
  exit 1
fi
echo "$(basename "$1") exports exactly the seven entry points"
