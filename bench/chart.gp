# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# The benchmarks' chart, drawn by bench/chart.py from the tables it writes:
#   gnuplot -c chart.gp DATA-DIR OUTPUT.svg SOAK(1 or 0)
# DATA-DIR/ratios.tsv: label, ratio, target, colour and the label's second
# line ("-" for none), a line per bar; with
# SOAK 1, DATA-DIR/latency.tsv (quantile, microseconds, limit) and
# DATA-DIR/drops.tsv (what, count) of the soak's steady round.
ratios = ARG1."/ratios.tsv"
latency = ARG1."/latency.tsv"
drops = ARG1."/drops.tsv"
soak = ARG3 eq "1"
set datafile separator "\t"

stats ratios using 2:3 nooutput
bars = STATS_records
largest = STATS_max_x > STATS_max_y ? STATS_max_x : STATS_max_y
# One far ratio would squeeze every other bar: the axis stops at 2.5 times the
# largest target and such a bar is cut there, its number still written.
xmax = 1.15 * (largest < 2.5 * STATS_max_y ? largest : 2.5 * STATS_max_y)
if (soak) {
  stats latency using 2:3 nooutput
  quantiles = STATS_records
  limit = STATS_max_y
  top = 2 * (STATS_max_x > limit ? STATS_max_x : limit)
  stats drops using 2 nooutput
  losses = STATS_records
  most_lost = STATS_max
}

ratio_height = 100 + 30 * bars
soak_height = soak ? 300 : 0
height = ratio_height + soak_height
set terminal svg size 1200, height font "sans,11" noenhanced background "white"
set output ARG2
set multiplot

set origin 0, 1.0 * soak_height / height
set size 1, 1.0 * ratio_height / height
set title "make bench: ratios against their targets"
set xlabel "green: met, red: not met; black tick: the target"
set key off
set grid xtics
set xrange [0:xmax]
set yrange [bars - 0.5:-0.5]
set ytics nomirror font ",10"
set style fill solid 0.85 noborder
# A bar's number: right of the bar and of its tick, or inside a bar cut short.
right(ratio, target) = (ratio > target ? ratio : target) < xmax ? (ratio > target ? ratio : target) : 0.88 * xmax
plot ratios using (0):0:(0):($2 < xmax ? $2 : xmax):($0 - 0.38):($0 + 0.38):4:ytic(strcol(1).(strcol(5) eq "-" ? "" : "\n".strcol(5))) \
       with boxxyerror lc rgb variable, \
     ratios using 3:($0 - 0.45):(0):(0.9) with vectors nohead lw 2 lc rgb "black", \
     ratios using (right($2, $3)):0:(sprintf(" %.2f", $2)) with labels left font ",9"

if (soak) {
  set xtics nomirror
  unset grid
  set grid ytics

  set origin 0, 0
  set size 0.6, 1.0 * soak_height / height
  set title "soak, steady round: probe round trips (µs; dashed: the limit)"
  unset xlabel
  set xrange [-0.6:quantiles - 0.4]
  set yrange [1:top]
  set logscale y
  unset arrow
  if (limit > 0) {
    set arrow from graph 0, first limit to graph 1, first limit nohead dt 2 lw 2 lc rgb "#C0392B"
  }
  plot latency using 0:2:($0 - 0.35):($0 + 0.35):(1):2:xtic(1) with boxxyerror lc rgb "#4477AA", \
       latency using 0:2:(sprintf("%.0f", $2)) with labels offset 0, 0.7 font ",9"

  unset arrow
  unset logscale y
  set origin 0.6, 0
  set size 0.4, 1.0 * soak_height / height
  set title "soak, steady round: losses (target 0)"
  set xrange [-0.6:losses - 0.4]
  set yrange [0:(most_lost > 0 ? 1.3 * most_lost : 1)]
  plot drops using 0:2:($0 - 0.35):($0 + 0.35):(0):2:xtic(1) with boxxyerror lc rgb "#C0392B", \
       drops using 0:2:(sprintf("%d", $2)) with labels offset 0, 0.7 font ",9"
}
unset multiplot
