#!/usr/bin/env python3
"""plan_check against made-up plans and run logs: each row that did not
come true, and an exit status the plan did not say, is found; a run that
did what its plan said passes.

  plan_check_test.py
"""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plan_check as pc  # noqa: E402

PLAN = {
    'full_run_status': 4,
    'partitions': [
        {'name': 'uboot', 'action': 'unchanged'},
        {'name': 'boot', 'action': 'written-back'},
        {'name': 'misc', 'action': 'recorded-left'},
        {'name': 'system', 'action': 'unpacked'},
        {'name': 'cache', 'action': 'recorded-left'},
        {'name': 'userdata', 'action': 'kept'},
    ],
}
DONE = '\n'.join([
    'RecoveryAPartition:: filepath  /b/.bak.boot.img  filesize is 4096 Bytes in sdcard!',
    'RecoveryAPartition:: misc still holds what its write-back left, not written again',
    'IfNeedFormatPartition :: cache was formatted by this repartition already, kept as it is',
    'RecoveryAPartition:: userdata changed since its write-back, kept as it is',
]) + '\n'

CASES = [
    ('as planned', DONE, 4, []),
    ('another exit status', DONE, 0, ['exit']),
    ('a partition written back that the plan leaves',
     DONE + 'RecoveryAPartition:: filepath  /b/.bak.misc.img  filesize is 1 Bytes in sdcard!\n', 4,
     ['written back']),
    ('a format the plan does not make',
     DONE.replace('IfNeedFormatPartition :: cache was formatted by this repartition already, kept as it is',
                  "Dont't backup cache partition, need to format cache partition!"), 4,
     ['formatted', 'left as recorded']),
    ('userdata written again where the plan keeps it',
     DONE.replace('userdata changed since its write-back, kept as it is',
                  "userdata's copy from its image was cut short, written again from its image"), 4,
     ['kept']),
    ('a partition saved by a run the plan says has nothing to save',
     DONE + 'backuppartdata2File:: backup boot part.\n', 4, ['saved']),
]


def main():
    failed = 0
    for what, log, status, want in CASES:
        problems = pc.check(PLAN, log, status)
        got_ok = all(any(w in p for p in problems) for w in want) and (bool(problems) == bool(want))
        print('%s %s%s' % ('ok  ' if got_ok else 'FAIL', what, '' if got_ok else ': %s' % problems))
        failed += not got_ok
    text = 'a log line\n{\n "full_run_status": 1,\n "partitions": []\n}\n'
    if pc.plan_of(text)['full_run_status'] != 1:
        print('FAIL the JSON after the log lines')
        failed += 1
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
