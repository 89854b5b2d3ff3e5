#!/bin/sh
# usage: apidoc2-check.sh <worktree> <answers dir> <out file>: the served document's Python twin
# (routes of /work/shared/routes.tsv), then check_answers.js on it.
wt=$1; dir=$2; out=$3
python3 tools/api-description/apidoc2-served-twin.py "$wt/src/api/openapi.yaml" /tmp/apidoc2-served.yaml >/dev/null
node "$wt/tests/tooling/check_answers.js" /tmp/apidoc2-served.yaml "$dir" > "$out"
tail -1 "$out"; grep -c . "$out"
