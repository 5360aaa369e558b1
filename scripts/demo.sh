#!/usr/bin/env bash
# Shows the program's answer to a command line with too few arguments: the
# report for code 01 and the usage line. (A fuller demonstration against the
# register simulator replaces this.)
set -euo pipefail
cd "$(dirname "$0")/.."
build/tavcom 1 000001 99 0 00 1 status.txt
