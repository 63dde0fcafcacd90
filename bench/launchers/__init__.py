"""The MPI launchers: one host alone, and simulated hosts."""
