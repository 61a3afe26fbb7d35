"""File formats the kit reads and writes, and the tools it speaks to: one
module each."""
