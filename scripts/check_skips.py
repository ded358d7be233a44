#!/usr/bin/env python3
"""Runs GoogleTest programs with their outside inputs missing and fails unless every case reports
itself skipped: a case that passes there passed without checking anything.

The inputs are taken away through the environment: TAVRIN_REFMODELS names an empty folder and
TAVRIN_PYTHON an interpreter that does not exist, so the references under tools/models/ and the
PyTorch scripts are both unavailable.

Usage: check_skips.py PROGRAM...      every case of each program must be skipped
       check_skips.py --self-test PROBE
                                      PROBE (tests/common/skip_probe.cpp) has one case that skips
                                      and one that passes without inputs: the check must name the
                                      second and only it
"""
import json
import os
import subprocess
import sys
import tempfile


def results(program, empty_dir, out_dir):
    """The (case name, result, failed) triples of one run of the program without its inputs."""
    out = os.path.join(out_dir, os.path.basename(program) + ".json")
    env = dict(os.environ)
    env["TAVRIN_REFMODELS"] = empty_dir
    env["TAVRIN_PYTHON"] = os.path.join(empty_dir, "no-python")
    run = subprocess.run([program, "--gtest_output=json:" + out], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=600)
    if not os.path.exists(out):
        raise RuntimeError(f"{program} wrote no results (exit {run.returncode}):\n{run.stdout[-4000:]}")
    with open(out) as f:
        report = json.load(f)
    cases = []
    for suite in report.get("testsuites", []):
        for case in suite.get("testsuite", []):
            name = suite["name"] + "." + case["name"]
            cases.append((name, case.get("result", ""), bool(case.get("failures"))))
    return cases


def unskipped(programs):
    """Cases that did not skip, as 'program: case (how)' lines; and the count of cases seen."""
    bad = []
    seen = 0
    with tempfile.TemporaryDirectory() as empty, tempfile.TemporaryDirectory() as out:
        for program in programs:
            cases = results(program, empty, out)
            if not cases:
                bad.append(f"{program}: no test cases ran")
            for name, result, failed in cases:
                seen += 1
                if result != "SKIPPED":
                    how = "failed" if failed else "passed"
                    bad.append(f"{os.path.basename(program)}: {name} {how} with its inputs missing")
    return bad, seen


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        bad, seen = unskipped([argv[2]])
        want = [f"{os.path.basename(argv[2])}: SkipProbe.PassesWithoutInputs passed with its inputs missing"]
        if bad != want or seen != 2:
            print(f"self-test: expected {want} of 2 cases, got {bad} of {seen}")
            return 1
        print("self-test: the case that passes without its inputs is found, the skipping one is not")
        return 0
    if len(argv) < 2:
        print(__doc__)
        return 2
    bad, seen = unskipped(argv[1:])
    for line in bad:
        print(line)
    if bad:
        print(f"{len(bad)} of {seen} cases did not report themselves skipped: call GTEST_SKIP() "
              "with the reason where an input is missing")
        return 1
    print(f"all {seen} cases of {len(argv) - 1} programs skip with their inputs missing")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
