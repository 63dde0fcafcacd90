"""The comparison of sort programs behind bench/compare and bench/ratios.

Modules by concern: main (bench/compare, from the command line to the
files), cli (the command line, to one frozen Settings), model (the records
every layer shares), programs (programs.json read and checked once), saved
(a saved sweep read back and checked, and the baseline made of it), runner
(one run: helper, session, timeout), stats (the statistics, and what a
configuration's runs come to), sweep (order, rounds, progress), progress
(the progress line and its cost model), traced (the traced runs and their
floors), timeline (reading traces), floors (the floors program and the least
path), machine (context, state, interference), table, verdict, formats,
plots (the only one that imports matplotlib), files (the output folder and
report.html), ratios (bench/ratios). Shared with the launchers
(bench/onehost, bench/hosts): processes (the one way to signal and end a
process), contained (a command in a PID namespace of its own), signals and
reportline."""
