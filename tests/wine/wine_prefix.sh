#!/bin/sh
# Makes or removes the Wine prefix the wine tests share in one ctest run.
#   wine_prefix.sh make PREFIX DLL_FOLDER WINE64 WINESERVER
#   wine_prefix.sh remove PREFIX DLL_FOLDER WINE64 WINESERVER
# Made headless (no display) with the build's DLL folder as WINEDLLPATH, so
# that the prefix gets the placeholders of inpout32.dll and inpoutx64.dll;
# says how long it took. Then the prefix's wineserver is started to stay
# until the removal ends it: left to itself it ends 3 s after its last
# client, and a test's wine64 that connected just as it ended failed with
# "wine client error:0: recvmsg: Connection reset by peer" (once in a
# suite run).
set -eu
action=$1 prefix=$2 dlls=$3 wine64=$4 wineserver=$5
export WINEPREFIX="$prefix" WINEDLLPATH="$dlls" WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
case "$action" in
  make)
    [ -d "$prefix" ] && { "$wineserver" -k 2>/dev/null || true; rm -rf "$prefix"; }
    start=$(date +%s.%N)
    "$wine64" wineboot -i >"$prefix.log" 2>&1 || { cat "$prefix.log"; exit 1; }
    end=$(date +%s.%N)
    # The registry is on disk once the prefix's server has ended.
    "$wineserver" -w
    for name in inpout32 inpoutx64; do
      if [ ! -f "$prefix/drive_c/windows/system32/$name.dll" ]; then
        echo "wine_prefix: $name.dll is not in the new prefix's system32; is $dlls built?" >&2
        exit 1
      fi
    done
    rm -f "$prefix.log"
    # It goes to the background itself; nothing of ctest's stays open in it.
    "$wineserver" -p </dev/null >/dev/null 2>&1
    awk -v s="$start" -v e="$end" -v p="$prefix" 'BEGIN { printf "wine prefix made in %.1f s: %s\n", e - s, p }'
    ;;
  remove)
    if [ -d "$prefix" ]; then
      "$wineserver" -k 2>/dev/null || true
      rm -rf "$prefix"
    fi
    ;;
  *)
    echo "usage: wine_prefix.sh make|remove PREFIX DLL_FOLDER WINE64 WINESERVER" >&2
    exit 2
    ;;
esac
