#!/usr/bin/env python3
"""How much of a processor each test takes: runs every ctest test of a build
directory once (or those matching a regex), JOBS at a time, and prints per test
its processor seconds (the test program and every child it waited for: clients,
scripts), its wall seconds, the quarters it is declared to take and its exit
status, most processor time first. A test a fifth of its time or less on a
processor may be declared waiting (tests/CMakeLists.txt).

    scripts/test_shares.py build 4 'Swarm|Flood'
"""
import json
import os
import queue
import subprocess
import sys
import threading
import time


def listed(build, regex):
    command = ["ctest", "--show-only=json-v1"] + (["-R", regex] if regex else [])
    for test in json.loads(subprocess.check_output(command, cwd=build))["tests"]:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        env = dict(os.environ)
        for entry in props.get("ENVIRONMENT", []):
            key, _, value = entry.partition("=")
            env[key] = value
        groups = props.get("RESOURCE_GROUPS") or [{}]
        quarters = (groups[0].get("requirements") or [{}])[0].get("slots", "-")
        yield test["name"], test["command"], props.get("WORKING_DIRECTORY", build), env, quarters


def main():
    build, jobs = sys.argv[1], int(sys.argv[2])
    todo = queue.Queue()
    for test in listed(build, sys.argv[3] if len(sys.argv) > 3 else None):
        todo.put(test)
    rows, lock = [], threading.Lock()

    def worker():
        while True:
            try:
                name, command, cwd, env, quarters = todo.get_nowait()
            except queue.Empty:
                return
            start = time.monotonic()
            child = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # wait4: the test's own rusage, with every descendant it waited for.
            _, status, usage = os.wait4(child.pid, 0)
            child.returncode = status
            with lock:
                rows.append((usage.ru_utime + usage.ru_stime, time.monotonic() - start, quarters, status, name))

    threads = [threading.Thread(target=worker) for _ in range(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"{'cpu s':>8} {'wall s':>8} quarters status test")
    for cpu, wall, quarters, status, name in sorted(rows, reverse=True):
        print(f"{cpu:8.1f} {wall:8.1f} {quarters:>8} {status:>6} {name}")


if __name__ == "__main__":
    main()
