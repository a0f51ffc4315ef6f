#!/bin/sh
# Runs a Windows program under Wine in a private prefix (never ~/.wine):
#   wine-run.sh PREFIX PROGRAM [ARGUMENTS...]
# Wine's debug chatter is off and the .NET/HTML installers are not offered
# when a fresh prefix is created.
set -e
prefix=$1
shift
mkdir -p "$prefix"
WINEPREFIX=$(cd "$prefix" && pwd)
export WINEPREFIX
export WINEDEBUG=-all
# No browser from winebrowser: a test under Wine never opens one on the host.
export WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d"
exec wine "$@"
