#!/usr/bin/env python3
"""Holds the plan taken in a state against what the next run did there.

  plan_check.py PLAN_LOG RUN_LOG STATUS

PLAN_LOG holds what `repartitioner -p json` printed (its log lines, then the
JSON from a line "{" on); RUN_LOG the log of the full run that followed on
the same state, STATUS its exit status. The plan must have said that exit
status, and every row must have come true: what it saves was saved, what it
formats was formatted, what it writes back was written back, what it leaves
as the interrupted run recorded it was left, what it keeps as the phone's
was kept, and nothing else. Prints each disagreement; exits 1 on any.
"""

import json
import re
import sys


def plan_of(text):
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line == '{':
            return json.loads('\n'.join(lines[i:]))
    raise ValueError('no JSON plan in the log')


def captured(log, pattern):
    return set(re.findall(pattern, log, re.M))


def check(plan, log, status):
    problems = []
    if plan['full_run_status'] != status:
        problems.append('the plan said exit %d, the run exited %d' % (plan['full_run_status'], status))
    if status not in (1, 4):
        return problems  # a run that stopped did only part of its plan
    rows = {}
    for row in plan['partitions']:
        rows.setdefault(row['action'], set()).add(row['name'])

    def of(*actions):
        out = set()
        for a in actions:
            out |= rows.get(a, set())
        return out

    def same(what, planned, done):
        if planned != done:
            problems.append('%s: planned %s, done %s' % (what, sorted(planned), sorted(done)))

    same('saved', of('raw-image', 'archive', 'userdata-shrunk'),
         captured(log, r'backuppartdata2File:: backup (\S+) part\.'))
    same('formatted', of('formatted'), captured(log, r'need to format (\S+) partition!'))
    same('written back', of('written-back', 'adopted', 'raw-image', 'userdata-shrunk'),
         captured(log, r'RecoveryAPartition:: filepath  \S*/\.bak\.(\S+)\.img '))
    same('left as recorded', of('recorded-left'),
         captured(log, r'RecoveryAPartition:: (\S+) (?:still holds what its write-back left|was written back, checked and grown)') |
         captured(log, r'IfNeedFormatPartition :: (\S+) was formatted by this repartition already'))
    same('kept as the phone\'s', of('kept'),
         captured(log, r'RecoveryAPartition:: (\S+) (?:changed since its write-back|is the phone\'s), kept as it is'))
    return problems


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    with open(sys.argv[1], errors='replace') as f:
        plan_text = f.read()
    with open(sys.argv[2], errors='replace') as f:
        log = f.read()
    try:
        plan = plan_of(plan_text)
    except ValueError as e:
        print('plan: %s' % e)
        return 1
    problems = check(plan, log, int(sys.argv[3]))
    for p in problems:
        print('plan: ' + p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
