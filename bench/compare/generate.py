#!/usr/bin/env python3
"""Writes the CSV data of the side-by-side benchmark: N employees in 100 departments.

    generate.py ROWS DIR

writes DIR/departments.csv, DIR/employees.csv and the manifest DIR/bench.load. The same
arguments always give the same files (a fixed xorshift generator, not Python's random).
Employees come in emp_no order; surnames, departments, salaries and dates are spread evenly, so
that the benchmark's conditions select a known share of the rows at every size:
salary between 50000 and 50499.99 about 0.5 %, hired from 2016 on 25 %, departments 1-11
11 %.
"""

import os
import sys

DEPARTMENTS = 100
FIRST = ["Ada", "Alan", "Anna", "Bruno", "Carla", "Chen", "Dara", "Elena", "Emil", "Farah",
         "Greta", "Hugo", "Ines", "Ivan", "Jonas", "Karin", "Lena", "Luis", "Maja", "Marek",
         "Nora", "Omar", "Paula", "Petra", "Quinn", "Rosa", "Sami", "Tomas", "Ulla", "Vera"]
STEMS = ["Ander", "Beck", "Cost", "Dub", "Erik", "Fisch", "Garc", "Hans", "Ivan", "Jens",
         "Kowal", "Lars", "Mey", "Now", "Ols", "Peter", "Quist", "Ross", "Schmid", "Tanak"]
ENDS = ["sen", "er", "a", "ois", "son", "ski", "ia", "ov", "berg", "mann", "ez", "i", "ak",
        "ston", "ley", "ard", "ek", "ino", "el", "eau", "holm", "ic", "us", "an", "ers"]
CITIES = ["Aarhus", "Bergen", "Gdansk", "Lyon", "Porto", "Turin", "Utrecht", "Zurich", "Oslo",
          "Riga", "Tallinn", "Ghent"]


class Rng:
    """xorshift64*: the same numbers on every platform and Python version."""

    def __init__(self, seed):
        self.s = (seed * 0x9E3779B97F4A7C15 + 1) & 0xFFFFFFFFFFFFFFFF

    def below(self, n):
        x = self.s
        x ^= (x >> 12)
        x ^= (x << 25) & 0xFFFFFFFFFFFFFFFF
        x ^= (x >> 27)
        self.s = x
        return (((x * 0x2545F4914F6CDD1D) & 0xFFFFFFFFFFFFFFFF) >> 11) % n


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: generate.py ROWS DIR")
    rows, out = int(sys.argv[1]), sys.argv[2]
    os.makedirs(out, exist_ok=True)
    rng = Rng(13)
    surnames = [s + e for s in STEMS for e in ENDS]  # 500 surnames
    with open(os.path.join(out, "departments.csv"), "w", newline="") as f:
        f.write("dept_id,dept_name,location,budget\n")
        for d in range(1, DEPARTMENTS + 1):
            f.write("%d,Division %d,%s,%d.00\n" % (d, d, CITIES[d % len(CITIES)],
                                                   100000 + 1000 * d))
    tmp = os.path.join(out, "employees.csv.tmp")
    with open(tmp, "w", newline="") as f:
        f.write("emp_no,surname,first_name,dept_no,salary,hired,city,staff\n")
        below = rng.below
        lines = []
        for i in range(1, rows + 1):
            dept = 1 + below(DEPARTMENTS)
            cents = 2000000 + below(10000000)  # 20000.00 .. 119999.99
            year = 1995 + below(28)  # 2016..2022 is 7 of 28 years
            lines.append("%d,%s,%s,%d,%d.%02d,%04d-%02d-%02d,%s,%d\n" % (
                1000000 + i, surnames[below(len(surnames))], FIRST[below(len(FIRST))], dept,
                cents // 100, cents % 100, year, 1 + below(12), 1 + below(28),
                CITIES[below(len(CITIES))], dept))
            if len(lines) == 65536:
                f.write("".join(lines))
                lines.clear()
        f.write("".join(lines))
    os.replace(tmp, os.path.join(out, "employees.csv"))
    with open(os.path.join(out, "bench.load"), "w") as f:
        f.write("department departments.csv\nemployee employees.csv\n")


if __name__ == "__main__":
    main()
