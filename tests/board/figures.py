"""The figures the whole-system tests measure on the board, printed at the end of the run."""

FIGURES = {}
