#!/usr/bin/env python3
"""Writes CSV data for the sample database (samples/sample.ddl), any size, always the same data
for the same arguments.

    generate_sample.py --employees 1000000 --out DIR

writes DIR/departments.csv, projects.csv, employees.csv, assignments.csv and the manifest
DIR/sample.load, which `orvandel load sample -m DIR/sample.load` reads. The small data kept in
samples/ was made with the defaults (60 employees).
"""

import argparse
import os

FIRST = ["Ada", "Alan", "Anna", "Bruno", "Carla", "Chen", "Dara", "Elena", "Emil", "Farah", "Greta",
         "Hugo", "Ines", "Ivan", "Jonas", "Karin", "Lena", "Luis", "Maja", "Marek", "Nora", "Omar",
         "Paula", "Petra", "Quinn", "Rosa", "Sami", "Tomas", "Ulla", "Vera", "Wim", "Yara", "Zoe"]
LAST = ["Andersen", "Becker", "Costa", "Dubois", "Eriksen", "Fischer", "Garcia", "Hansen", "Ivanova",
        "Jensen", "Kowalski", "Larsen", "Meyer", "Nowak", "Olsen", "Petersen", "Quist", "Rossi",
        "Schmidt", "Tanaka", "Urban", "Vogel", "Weber", "Xu", "Young", "Zimmermann"]
STREETS = ["Harbour Road", "Mill Lane", "Station Street", "Church Row", "Elm Avenue", "Market Square",
           "Quay Side", "Park Terrace", "Bridge Street", "Orchard Way"]
CITIES = [("Aarhus", "8000"), ("Bergen", "5003"), ("Gdansk", "80-001"), ("Lyon", "69001"),
          ("Porto", "4000-001"), ("Turin", "10121"), ("Utrecht", "3511 AA"), ("Zurich", "8001")]
DEPARTMENTS = [("ENG", "Engineering", "Utrecht"), ("SALES", "Sales", "Lyon"),
               ("MKT", "Marketing", "Porto"), ("FIN", "Finance", "Zurich"),
               ("HR", "People and Culture", "Aarhus"), ("OPS", "Operations", "Gdansk"),
               ("LEGAL", "Legal", "Zurich"), ("RND", "Research", "Turin")]
PROJECTS = ["Kestrel", "Harrier", "Osprey", "Merlin", "Falcon", "Buzzard", "Goshawk", "Hobby",
            "Kite", "Lanner", "Saker", "Shrike"]
ROLES = ["developer", "analyst", "tester", "lead", "designer", "writer", "reviewer"]
GRADES = "ABCDE"
BASE_SALARY = {"A": 32000, "B": 45000, "C": 58000, "D": 71000, "E": 88000}


class Rng:
    """xorshift64*: the same numbers on every platform and Python version."""

    def __init__(self, seed):
        self.s = (seed * 0x9E3779B97F4A7C15 + 1) & 0xFFFFFFFFFFFFFFFF

    def next(self):
        x = self.s
        x ^= (x >> 12)
        x ^= (x << 25) & 0xFFFFFFFFFFFFFFFF
        x ^= (x >> 27)
        self.s = x
        return (x * 0x2545F4914F6CDD1D) & 0xFFFFFFFFFFFFFFFF

    def below(self, n):
        return (self.next() >> 11) % n

    def pick(self, items):
        return items[self.below(len(items))]


def date(rng, first_year, last_year):
    y = first_year + rng.below(last_year - first_year + 1)
    m = 1 + rng.below(12)
    d = 1 + rng.below(28)
    return f"{y:04d}-{m:02d}-{d:02d}"


def quote(text):
    return '"' + text.replace('"', '""') + '"' if any(c in text for c in ',"\n\r') else text


def write(path, header, rows):
    with open(path, "w", newline="") as out:
        out.write(",".join(header) + "\n")
        for row in rows:
            out.write(",".join(quote(str(v)) for v in row) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--employees", type=int, default=60)
    ap.add_argument("--assignments", type=float, default=2.0, help="assignments per employee (average)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out", default=".")
    a = ap.parse_args()
    rng = Rng(a.seed)
    os.makedirs(a.out, exist_ok=True)

    depts = list(DEPARTMENTS)
    for n in range(len(depts), max(len(depts), a.employees // 2000)):
        depts.append((f"D{n:04d}", f"Division {n}", rng.pick(CITIES)[0]))
    write(os.path.join(a.out, "departments.csv"), ["dept_code", "dept_name", "location", "budget"],
          [(code, name, loc, f"{(50 + rng.below(950)) * 1000}.00") for code, name, loc in depts])

    projects = []
    nproj = max(len(PROJECTS), a.employees // 50)
    for n in range(nproj):
        code = f"P-{n + 1:03d}" if n < 999 else f"P{n + 1:06d}"
        name = PROJECTS[n] if n < len(PROJECTS) else f"{rng.pick(PROJECTS)} {n + 1}"
        projects.append((code, name, date(rng, 2015, 2024), f"{(20 + rng.below(480)) * 1000}.00"))
    write(os.path.join(a.out, "projects.csv"), ["proj_code", "proj_name", "started", "proj_budget"], projects)

    def employees():
        for n in range(1, a.employees + 1):
            grade = rng.pick(GRADES)
            city, post = rng.pick(CITIES)
            salary = BASE_SALARY[grade] + rng.below(12000)
            yield (1000 + n, rng.pick(LAST), rng.pick(FIRST), grade, date(rng, 1998, 2024),
                   f"{salary}.{rng.below(2) * 50:02d}", f"{1 + rng.below(200)} {rng.pick(STREETS)}",
                   city, post, depts[rng.below(len(depts))][0])
    write(os.path.join(a.out, "employees.csv"),
          ["emp_no", "surname", "first_name", "grade", "hired", "salary", "street", "city", "postcode",
           "staff"], employees())

    def assignments():
        for n in range(1, a.employees + 1):
            count = rng.below(int(2 * a.assignments) + 1)
            chosen = sorted({rng.below(nproj) for _ in range(count)})
            for p in chosen:
                code = projects[p][0]
                yield (1000 + n, code, 4 * (1 + rng.below(10)), rng.pick(ROLES), 1000 + n, code)
    write(os.path.join(a.out, "assignments.csv"),
          ["asg_emp", "asg_proj", "hours", "role", "emp_assignments", "proj_assignments"], assignments())

    with open(os.path.join(a.out, "sample.load"), "w") as out:
        out.write("# record type, CSV file (relative to this manifest); loaded owners first\n")
        for rec, name in (("department", "departments"), ("project", "projects"),
                          ("employee", "employees"), ("assignment", "assignments")):
            out.write(f"{rec} {name}.csv\n")


if __name__ == "__main__":
    main()
