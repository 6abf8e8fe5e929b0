#!/bin/sh
# Turns engine_bench's per-frame lateness CSV into a PNG: one panel per
# frame rate, lateness of every frame over the run for the free clock and
# the audio clock, with the half-frame design bound drawn as a dashed line.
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
        bound=$(awk 'NR == 1 { print $3 }' "$tmp/${name}_free.dat" 2>/dev/null || echo 0)
        echo "set title '$label fps'"
        echo "set yrange [0:$(awk -v b="$bound" 'BEGIN { print b * 1.25 }')]"
        plots="'$tmp/${name}_free.dat' using 1:2 with points pt 7 ps 0.35 lc rgb '#1f77b4' title 'free clock'"
        [ -f "$tmp/${name}_audio.dat" ] &&
            plots="$plots, '$tmp/${name}_audio.dat' using 1:2 with points pt 7 ps 0.35 lc rgb '#ff7f0e' title 'audio clock'"
        plots="$plots, $bound with lines dt 2 lw 1.5 lc rgb '#d62728' title 'half frame ($bound ms)'"
        echo "plot $plots"
    done < "$tmp/rates"
    echo "unset multiplot"
} > "$tmp/plot.gp"
gnuplot "$tmp/plot.gp"
echo "wrote $out"
