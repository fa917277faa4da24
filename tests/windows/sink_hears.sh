#!/bin/sh
# sink_hears.sh PROGRAM [ARGS...]   (inside with_pulse.sh)
# Records the null sink's monitor (16 kHz mono) while PROGRAM runs, then
# fails unless PROGRAM succeeded and at least half a second of the recording
# is loud (a half-scale tone is above a quarter of full scale two thirds of
# the time).
set -eu
dir=$(mktemp -d)
rec=
cleanup() {
  if [ -n "$rec" ]; then kill "$rec" 2>/dev/null || true; wait "$rec" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
parec -d omb.monitor --raw --format=s16le --rate=16000 --channels=1 --latency-msec=20 >"$dir/rec.raw" 2>"$dir/parec.log" &
rec=$!
loud() {
  od -An -v -td2 "$dir/rec.raw" | awk '{ for (i = 1; i <= NF; i++) if ($i > 8192 || $i < -8192) n++ } END { print n + 0 }'
}
# The recorder takes a while to connect: play only once it records.
i=0
while [ "$(stat -c %s "$dir/rec.raw")" -lt 3200 ]; do
  i=$((i + 1))
  if [ $i -gt 200 ]; then echo "parec recorded nothing"; cat "$dir/parec.log"; exit 1; fi
  sleep 0.05
done
"$@"
# What was played reaches the recording a little later.
i=0
while [ "$(loud)" -lt 8000 ] && [ $i -lt 100 ]; do
  i=$((i + 1))
  sleep 0.05
done
n=$(loud)
echo "loud samples on the sink: $n of $(($(stat -c %s "$dir/rec.raw") / 2))"
if [ "$n" -lt 8000 ]; then
  echo "the tone was not heard on the sink"
  cat "$dir/parec.log"
  exit 1
fi
