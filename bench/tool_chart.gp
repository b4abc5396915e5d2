# The chart of tool_compare.sh's figures: seconds against the number of
# records, one panel per operation, one line per tool.
#
#   bench/tool_compare.sh --n 100000,1000000 --csv bench/tool_compare.csv
#   gnuplot -e "csv='bench/tool_compare.csv'; out='bench/tool_compare.svg'" bench/tool_chart.gp
#
# csv: the file tool_compare.sh --csv wrote; out: the SVG to draw (Debian's
# gnuplot-nox has the svg terminal). An operation stopped by --timeout is
# drawn at its timeout.
if (!exists("csv")) csv = 'bench/tool_compare.csv'
if (!exists("out")) out = 'bench/tool_compare.svg'

set datafile separator ","
set terminal svg size 1200,760 dynamic font "sans,11"
set output out

# A line is a tool and, for toldb's loads, whether a lock file lists the database.
tools = "toldb toldb sqlite3 lmdb bdb"
suffix(i) = i == 2 ? "-lock" : ""
labels = "'toldb' 'toldb, lock file' 'SQLite' 'LMDB' 'Berkeley DB'"
label(i) = word(labels, i)
ops = "load-random load-sorted dump check reindex"
titles = "'load, random order' 'load, sorted input' 'dump' 'check' 'reindex'"

set logscale xy
set format x "%.0s%c"
set xlabel "records (N)"
set ylabel "seconds"
set grid
unset key
set style data linespoints
lwidth(i) = i <= 2 ? 3 : 1.5
ptype(i) = i <= 2 ? 7 : 6
set multiplot layout 2,3 title "tool\\_compare: seconds for the whole file against N (lower is better)"
do for [op = 1:words(ops)] {
    set title word(titles, op)
    plot for [i = 1:words(tools)] csv every ::1 \
        using 1:(strcol(2) eq word(tools, i) && strcol(3) eq word(ops, op).suffix(i) ? column(4) : NaN) \
        title label(i) lw lwidth(i) pt ptype(i) ps 0.7
}
# The sixth place holds the key.
unset logscale
unset title
unset xlabel
unset ylabel
unset grid
unset border
unset tics
set xrange [0:1]
set yrange [0:1]
set key center center vertical
plot for [i = 1:words(tools)] 2 with linespoints title label(i) lw lwidth(i) pt ptype(i)
unset multiplot
