#!/bin/sh
# The card's cost under Wine against native, and what a prefix costs:
#   wine_bench.sh PORT_COST PORT_COST_EXE LIBINPOUT32 DLL_FOLDER [RUNS]
# Makes a prefix of its own in a temporary folder (timed, RUNS times,
# default 3), runs port_cost natively and port_cost.exe under wine64
# through inpout32.dll, and removes the prefix. Headless, no sound device.
set -eu
native=$1 exe=$2 lib=$3 dlls=$4 runs=${5:-3}
wine64=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver
export WINEDLLPATH="$dlls" WINEDEBUG=-all SDL_AUDIODRIVER=dummy
unset DISPLAY WAYLAND_DISPLAY
work=$(mktemp -d)
trap 'WINEPREFIX="$work/prefix" "$wineserver" -k 2>/dev/null || true; rm -rf "$work"' EXIT
i=0
while [ "$i" -lt "$runs" ]; do
  rm -rf "$work/prefix"
  start=$(date +%s.%N)
  WINEPREFIX="$work/prefix" "$wine64" wineboot -i >/dev/null 2>&1
  end=$(date +%s.%N)
  WINEPREFIX="$work/prefix" "$wineserver" -w
  awk -v s="$start" -v e="$end" 'BEGIN { printf "prefix made (wineboot -i): %.2f s\n", e - s }'
  i=$((i + 1))
done
du -sh "$work/prefix" | awk '{ print "prefix size: " $1 }'
echo "native (dlopen of $lib):"
"$native" "$lib" | sed 's/^/  /'
# The first Wine process of a prefix starts Wine's own services beside it,
# which take the CPU for a while: that run only warms up.
WINEPREFIX="$work/prefix" "$wine64" "$exe" inpout32.dll >/dev/null
sleep 2
echo "under wine64 (inpout32.dll through the bridge):"
WINEPREFIX="$work/prefix" "$wine64" "$exe" inpout32.dll | sed 's/^/  /'
