#!/bin/sh
# SPDX-License-Identifier: MIT
# Turns engine_bench's per-frame lateness CSV into a PNG: one panel per
# frame rate, lateness of every frame over the run for each series the CSV
# holds (free and audio clock in the tick and the on-time pacing, and the
# GStreamer peer), on a logarithmic scale, with the half-frame bound of the
# tick pacing drawn as a dashed line. Frames shown exactly on time (0 ms)
# sit on the bottom edge.
# Needs gnuplot (Debian: apt-get install gnuplot-nox).
#
#   bench/plot_lateness.sh build/bench/lateness.csv bench/lateness.png
set -eu
csv=${1:?usage: plot_lateness.sh LATENESS.csv OUT.png}
out=${2:?usage: plot_lateness.sh LATENESS.csv OUT.png}
command -v gnuplot >/dev/null 2>&1 || { echo "plot_lateness.sh: gnuplot not found (apt-get install gnuplot-nox)" >&2; exit 1; }
[ -r "$csv" ] || { echo "plot_lateness.sh: cannot read $csv" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# One data file per (rate, clock): wall_s lateness_ms half_frame_ms.
awk -F, -v dir="$tmp" 'NR > 1 {
    name = $1; gsub("/", "_", name);
    file = dir "/" name "_" $2 ".dat";
    print $4, $5, $6 > file;
    if (!(name in seen)) { seen[name] = 1; order[n++] = name; label[name] = $1 }
} END {
    for (i = 0; i < n; i++) print order[i], label[order[i]] > (dir "/rates")
}' "$csv"
[ -s "$tmp/rates" ] || { echo "plot_lateness.sh: no frames in $csv" >&2; exit 1; }

rows=$(wc -l < "$tmp/rates")
{
    echo "set terminal pngcairo size 900,$((230 * rows + 40)) font 'sans,9'"
    echo "set output '$out'"
    echo "set multiplot layout $rows,1 title 'Presentation lateness per frame (play clock at Render minus frame start)'"
    echo "set xlabel 'time since the first frame (s)'"
    echo "set ylabel 'lateness (ms)'"
    echo "set key outside right top"
    echo "set grid ytics"
    while read -r name label; do
        first=$(ls "$tmp/${name}"_*.dat | head -n 1)
        bound=$(awk 'NR == 1 { print $3 }' "$first")
        echo "set title '$label fps'"
        echo "set logscale y"
        echo "set yrange [0.01:$(awk -v b="$bound" 'BEGIN { print b * 1.5 }')]"
        plots=""
        for series in free_tick:'#1f77b4':'free clock, OnTick' audio_tick:'#ff7f0e':'audio clock, OnTick' \
                      free_time:'#2ca02c':'free clock, OnTime' audio_time:'#9467bd':'audio clock, OnTime' \
                      peer:'#000000':'GStreamer peer' free:'#1f77b4':'free clock' audio:'#ff7f0e':'audio clock'; do
            key=${series%%:*}; rest=${series#*:}; colour=${rest%%:*}; title=${rest#*:}
            f="$tmp/${name}_${key}.dat"
            [ -f "$f" ] || continue
            plots="$plots'$f' using 1:(\$2 > 0.01 ? \$2 : 0.01) with points pt 7 ps 0.35 lc rgb '$colour' title '$title', "
        done
        plots="$plots$bound with lines dt 2 lw 1.5 lc rgb '#d62728' title 'half frame ($bound ms)'"
        echo "plot $plots"
    done < "$tmp/rates"
    echo "unset multiplot"
} > "$tmp/plot.gp"
gnuplot "$tmp/plot.gp"
echo "wrote $out"
