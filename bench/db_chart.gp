# The chart of db_compare's figures: microseconds per operation against
# the number of records, one panel per operation, one line per back end.
#
#   build/bin/db_compare --n 10000,100000,1000000 --csv bench/db_compare.csv
#   gnuplot -e "csv='bench/db_compare.csv'; out='bench/db_compare.svg'" bench/db_chart.gp
#
# csv: the file db_compare --csv wrote; out: the SVG to draw (Debian's
# gnuplot-nox has the svg terminal).
if (!exists("csv")) csv = 'bench/db_compare.csv'
if (!exists("out")) out = 'bench/db_compare.svg'

set datafile separator ","
set terminal svg size 1200,760 dynamic font "sans,11"
set output out

names = "dbcall engine sqlite-wal sqlite-journal lmdb lmdb-writemap bdb"
labels = "'engine + dbcall, lock file' 'engine' 'SQLite WAL' 'SQLite rollback journal' 'LMDB NOSYNC' 'LMDB NOSYNC WRITEMAP' 'Berkeley DB CDS'"
label(i) = word(labels, i)
ops = "insert find walk delete"
titles = "'insert' 'find by ID' 'walk (one step)' 'delete'"

set logscale xy
set format x "%.0s%c"
set xlabel "records (N)"
set ylabel "µs per operation"
set grid
unset key
set style data linespoints
lwidth(i) = i == 1 ? 3 : 1.5
ptype(i) = i == 1 ? 7 : 6
set multiplot layout 2,3 title "db\\_compare: µs per operation against N (lower is better)"
do for [op = 1:5] {
    col = op + 3
    set title (op <= 4 ? word(titles, op) : "insert, 4 processes at once")
    plot for [i = 1:words(names)] csv every ::1 \
        using 1:(strcol(2) eq word(names, i) && strlen(strcol(col)) > 0 ? column(col) : NaN) \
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
plot for [i = 1:words(names)] 2 with linespoints title label(i) lw lwidth(i) pt ptype(i)
unset multiplot
