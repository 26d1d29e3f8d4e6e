# Chart of the host benchmarks, two panels:
#  left:  one client's p50 over the floor's p50 at each tensor size (linear;
#         1 would be no cost above the kernel's floor). The copying peers are
#         tens to hundreds of times the floor at 6 and 24 MiB: their ratios are
#         in results.md, off this scale.
#  right: calls/s of all clients together against the number of clients.
#   gnuplot -e "datafile='latency.dat'; clientsfile='clients.dat'; outfile='latency.png'" latency.gp
# Columns of the data files: see bench/host/bench_report.h.
if (!exists("datafile")) datafile = 'latency.dat'
if (!exists("clientsfile")) clientsfile = 'clients.dat'
if (!exists("outfile")) outfile = 'latency.png'

set terminal pngcairo size 1400,600 enhanced font 'Sans,11'
set output outfile
set datafile missing '-'
set multiplot layout 1,2

set title 'One client: p50 over the pread/pwrite floor'
set xlabel 'input and output tensor size'
set ylabel 'p50 / floor p50'
set yrange [0:*]
set grid ytics xtics lc rgb '#dddddd'
set key top left box
set xrange [-0.3:3.3]
plot datafile using 1:4:xtic(2) with linespoints lw 2 pt 7 ps 1.2 lc rgb '#1f77b4' title 'krel-host', \
     ''       using 1:5 with linespoints lw 2 pt 5 ps 1.2 lc rgb '#2ca02c' title 'floor + 1 hand-off', \
     1 with lines dt 2 lc rgb '#7f7f7f' title 'floor'

set title 'Concurrent clients: calls/s of all clients together'
set xlabel 'clients (processes)'
set ylabel 'calls/s'
set xrange [0.5:17]
set xtics (1, 2, 4, 8, 16)
set key top left box
plot clientsfile using 1:2 with linespoints lw 2 pt 7 lc rgb '#1f77b4' title 'krel-host, BenchEcho, 0 B', \
     ''          using 1:3 with linespoints lw 2 pt 5 lc rgb '#17becf' title 'krel-host, BenchEcho, 6 MiB', \
     ''          using 1:4 with linespoints lw 1 dt 2 pt 6 lc rgb '#2ca02c' title 'floor, 0 B', \
     ''          using 1:5 with linespoints lw 1 dt 2 pt 4 lc rgb '#98df8a' title 'floor, 6 MiB', \
     ''          using 1:6 with linespoints lw 2 pt 9 lc rgb '#d62728' title 'krel-host, BenchTouch 1080p', \
     ''          using 1:7 with linespoints lw 2 pt 13 lc rgb '#9467bd' title 'krel-host, FaceDetect 640x480'
unset multiplot
