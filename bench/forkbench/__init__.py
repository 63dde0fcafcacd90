"""The comparison of sort programs behind bench/compare and bench/ratios.

Modules by concern: cli (the command line, to one frozen Settings), model
(the records every layer shares), runner (one run: helper, session,
timeout), stats, sweep (order, rounds, progress), machine (context, state,
interference), table, plots (the only one that imports matplotlib), files
(the output folder and report.html), timeline (reading traces), reportline
and signals (shared with bench/hosts and bench/ratios)."""
