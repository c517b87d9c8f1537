#!/usr/bin/env python3
"""Writes a ctest cost file (CTestCostData.txt) for a build that runs each
program's tests in one process (the AddressSanitizer build,
tests/CMakeLists.txt): the plain build's measured cost of every test, and
for each test program the sum of its tests' costs under the program's name,
less those it still runs one by one, so that ctest starts the longest
programs first there too.

usage: program_costs.py PLAIN_BUILD BUILD
writes BUILD/Testing/Temporary/CTestCostData.txt; a plain build without
measured times writes nothing and exits 0."""
import collections
import json
import os
import subprocess
import sys


def listed(build):
    """(test name, program name) for each test ctest lists in BUILD."""
    tests = json.loads(subprocess.check_output(["ctest", "--show-only=json-v1"], cwd=build))["tests"]
    return [(t["name"], os.path.basename(t["command"][0])) for t in tests if t.get("command")]


def main(plain, build):
    out = os.path.join(build, "Testing", "Temporary", "CTestCostData.txt")
    source = os.path.join(plain, "Testing", "Temporary", "CTestCostData.txt")
    if not os.path.exists(source):
        return 0
    lines = open(source).read().splitlines()
    end = lines.index("---") if "---" in lines else len(lines)
    costs = {}
    for line in lines[:end]:
        fields = line.split()
        if len(fields) == 3:
            costs[fields[0]] = float(fields[2])
    alone = {name for name, _ in listed(build)}
    programs = collections.Counter()
    for name, program in listed(plain):
        if name in costs and name not in alone:
            programs[program] += costs[name]
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w") as f:
        for line in lines[:end]:
            f.write(line + "\n")
        for program, cost in programs.items():
            f.write(f"{program} 1 {cost:.3f}\n")
        for line in lines[end:]:
            f.write(line + "\n")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
