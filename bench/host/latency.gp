# Latency chart of the host benchmarks: p50 (lines) and p99 (thin dashes) of
# the four paths against the payload size, on a log scale.
#   gnuplot -e "datafile='latency.dat'; outfile='latency.png'" latency.gp
# Columns of the data file: see bench/host/bench_report.h.
if (!exists("datafile")) datafile = 'latency.dat'
if (!exists("outfile")) outfile = 'latency.png'

set terminal pngcairo size 1100,620 enhanced font 'Sans,11'
set output outfile
set datafile missing '-'
set title 'One process call: round-trip latency against tensor size (one client)'
set xlabel 'input and output tensor size'
set ylabel 'latency, µs (log scale)'
set logscale y
set format y '10^{%L}'
set grid ytics mytics xtics lc rgb '#dddddd'
set key outside right top box
set xrange [-0.3:3.3]

plot datafile using 1:4:xtic(2) with linespoints lw 2 pt 7 ps 1.2 lc rgb '#1f77b4' title 'krel-host p50', \
     ''       using 1:5 with linespoints lw 1 dt 2 pt 6 lc rgb '#1f77b4' title 'krel-host p99', \
     ''       using 1:6 with linespoints lw 2 pt 5 ps 1.2 lc rgb '#2ca02c' title 'floor p50', \
     ''       using 1:7 with linespoints lw 1 dt 2 pt 4 lc rgb '#2ca02c' title 'floor p99', \
     ''       using 1:8 with linespoints lw 2 pt 9 ps 1.2 lc rgb '#d62728' title 'gRPC p50', \
     ''       using 1:9 with linespoints lw 1 dt 2 pt 8 lc rgb '#d62728' title 'gRPC p99', \
     ''       using 1:10 with linespoints lw 2 pt 13 ps 1.2 lc rgb '#7f7f7f' title 'in-process p50', \
     ''       using 1:11 with linespoints lw 1 dt 2 pt 12 lc rgb '#7f7f7f' title 'in-process p99'
