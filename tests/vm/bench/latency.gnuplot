# The writer's gaps between completed 4 KiB fsync'd writes over time: during the
# tool's shrink and its worker road (t = 0 at the tool's start), and during the
# offline road (t = 0 at the unmount), whose downtime is drawn as a box. Run by
# scripts/bench in its output directory, on the files tests/vm/bench/figures plot
# writes there.
load 'latency-vars.gp'
set terminal pngcairo size 1000,520 font 'sans,11'
set output 'latency.png'
set title sprintf("A writer appending 4 KiB with fsync while %d MiB are moved below the new end", size_mib)
set xlabel 'time since the road began (s)'
set ylabel 'gap between completed writes (ms)'
set logscale y
set yrange [0.5:*]
set grid ytics
set key top right opaque box
set object 1 rect from down_from, graph 0 to down_to, graph 1 fc rgb '#d62728' \
    fs transparent solid 0.12 noborder behind
set label 1 sprintf("offline: unmount, resize.f2fs, mount:\n%.1f s without a write", down_to - down_from) \
    at graph 0.5, graph 0.55 center front tc rgb '#d62728'
plot 'latency-shrink.dat' using 1:2 with points pt 7 ps 0.3 lc rgb '#1f77b4' title 'online: shrink', \
     'latency-worker.dat' using 1:2 with points pt 7 ps 0.3 lc rgb '#2ca02c' title 'online: worker road', \
     'latency-offline.dat' using 1:2 with points pt 7 ps 0.3 lc rgb '#d62728' title 'offline road (writes before and after)'
