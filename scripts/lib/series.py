#!/usr/bin/env python3
"""Reads the system-call trace of a whole repartitioner run (strace -f -y)
and answers two questions about it.

  series.py points TRACE [--quick]
      The places where an interruption can leave the device: every call of
      the program that changes state (writes other than the log, renames,
      unlinks, syncs, the ioctls that flush or re-read the disk, opens that
      create or truncate, the start of each child program), with the
      per-call ordinal that strace's fault injection counts ("when=N"). The
      writes of a copy loop count as one burst: its first, middle and last
      write are taken. --quick takes a sample spread over every phase and
      every class. One point per line:
          kill  SYSCALL N CLASS PHASE DESCRIPTION
          short write N - PHASE DESCRIPTION      (the write returns 1)
          eio   fsync N - PHASE DESCRIPTION      (the fsync fails with EIO)
          child PROGRAM 1 child PHASE -          (the program is killed as it starts)
          twice SYSCALL N CLASS PHASE SYSCALL2 N2   (killed here, then the rerun at N2)

  series.py order TRACE BACKUP_DIR DISK
      Whether a power loss (which keeps only what was synced) at any moment
      leaves a state the next run finishes from: every image synced before
      its rename and the directory after it; the progress flag's new content
      synced (file and directory) before the first write to the disk and
      before the clear returns; the table and every restored partition
      synced before the flag is cleared; images deleted only after the
      clear is durable. Prints each check; exits 1 when one fails.
"""

import re
import sys

CALL = re.compile(r'^(\d+)\s+([a-z_0-9]+)\((.*)$')
FD_PATH = re.compile(r'^(\d+)<([^>]*)>')
STRING_ARGS = re.compile(r'"((?:[^"\\]|\\.)*)"')
# strace -f cuts a call in two where another process's line comes between.
UNFINISHED = ' <unfinished ...>'
RESUMED = re.compile(r'^(\d+)\s+<\.\.\. [a-z_0-9]+ resumed>(.*)$')


class Event:
    def __init__(self, index, pid, name, rest):
        self.index = index
        self.pid = pid
        self.name = name
        self.ordinal = 0  # this call's number among the process's calls of its name
        self.set_rest(rest)

    def set_rest(self, rest):
        self.rest = rest
        m = FD_PATH.match(rest)
        self.fd = int(m.group(1)) if m else None
        self.path = m.group(2) if m else None
        self.strings = STRING_ARGS.findall(rest)
        result = rest.rsplit(' = ', 1)
        self.result = result[1].strip() if len(result) == 2 else ''

    def ok(self):
        return self.result.startswith('0') or (self.result[:1].isdigit())


def parse(path):
    events = []
    pending = {}  # pid -> its call that another process's line cut in two
    with open(path, errors='replace') as f:
        for line in f:
            m = CALL.match(line)
            if m:
                rest = m.group(3)
                cut = rest.endswith(UNFINISHED)
                if cut:
                    rest = rest[:-len(UNFINISHED)]
                events.append(Event(len(events), int(m.group(1)), m.group(2), rest))
                if cut:
                    pending[events[-1].pid] = events[-1]
                continue
            m = RESUMED.match(line)
            if m and int(m.group(1)) in pending:
                # The second half of a call: its arguments' end and its result.
                e = pending.pop(int(m.group(1)))
                e.set_rest(e.rest + m.group(2))
            # other lines: signals, exits
    if not events:
        sys.exit('empty trace')
    main = events[0].pid
    counts = {}
    for e in events:
        if e.pid == main:
            counts[e.name] = counts.get(e.name, 0) + 1
            e.ordinal = counts[e.name]
    return events, main


def is_image(path):
    """An image's name, or the name of a later piece of one (".img.<n>")."""
    name = path.rsplit('/', 1)[-1] if path else ''
    return (name.startswith('.bak.') and name not in ('.bak.tmp.img', '.bak.tmp.piece.img') and
            re.search(r'\.img(\.[0-9]+)?$', name) is not None)


def flag_renames(events, main):
    """(index, value) of each rename of the flag file by the program."""
    out = []
    last_text = None
    for e in events:
        if e.pid != main:
            continue
        if e.name == 'write' and e.path and e.path.endswith('.repart_flag_file.tmp') and e.strings:
            last_text = e.strings[0]
        if e.name.startswith('rename') and len(e.strings) >= 2 and e.strings[1].endswith('.repart_flag_file'):
            out.append((e.index, 1 if last_text and 'repart_flag=1' in last_text else 0))
    return out


def child_programs(events, main):
    """pid of each child the program started -> the program it ran."""
    programs = {}
    for e in events:
        if e.pid != main and e.name == 'execve' and e.pid not in programs and e.strings:
            programs[e.pid] = e.strings[0]
    return programs


def landmarks(events, main):
    flags = flag_renames(events, main)
    set_at = next((i for i, v in flags if v == 1), None)
    clear_at = next((i for i, v in flags if v == 0), None)
    programs = child_programs(events, main)
    wrapper_at = None
    for e in events:
        if e.pid == main and e.name in ('clone', 'clone3', 'fork', 'vfork') and set_at is not None and \
                e.index > set_at and e.result.isdigit() and \
                programs.get(int(e.result), '').endswith('path_wrapper'):
            wrapper_at = e.index
            break
    return set_at, wrapper_at, clear_at, programs


def phase_of(index, marks):
    set_at, wrapper_at, clear_at, _ = marks
    if set_at is None or index < set_at:
        return 'backup'
    if index == set_at:
        return 'mark'
    if wrapper_at is not None and index <= wrapper_at:
        return 'table'
    if clear_at is None or index < clear_at:
        return 'restore'
    return 'finish'


MUTATING_IOCTLS = ('BLKRRPART', 'BLKFLSBUF', 'BLKPG', 'BLKDISCARD', 'BLKSECDISCARD', 'BLKZEROOUT')


def candidate_points(events, main):
    marks = landmarks(events, main)
    programs = marks[3]
    points = []  # (class, syscall, ordinal, index, description)
    burst = []

    def close_burst():
        if not burst:
            return
        picks = {burst[0].index: burst[0], burst[len(burst) // 2].index: burst[len(burst) // 2],
                 burst[-1].index: burst[-1]}
        for e in sorted(picks.values(), key=lambda x: x.index):
            points.append(('write', e.name, e.ordinal, e.index, 'write to ' + e.path))
        burst.clear()

    for e in events:
        if e.pid != main:
            continue
        if e.name in ('write', 'pwrite64'):
            if e.fd in (1, 2):
                continue  # the log
            if burst and burst[-1].path != e.path:
                close_burst()
            burst.append(e)
            continue
        if e.name in ('rename', 'renameat', 'renameat2', 'unlink', 'unlinkat', 'fsync', 'fdatasync',
                      'sync', 'syncfs', 'ioctl', 'openat', 'clone', 'clone3', 'fork', 'vfork'):
            close_burst()
        if e.name.startswith('rename'):
            points.append(('rename', e.name, e.ordinal, e.index, ' -> '.join(e.strings[:2])))
        elif e.name.startswith('unlink'):
            points.append(('unlink', e.name, e.ordinal, e.index, e.strings[0] if e.strings else ''))
        elif e.name in ('fsync', 'fdatasync', 'syncfs'):
            points.append(('sync', e.name, e.ordinal, e.index, e.path or ''))
        elif e.name == 'sync':
            points.append(('sync', e.name, e.ordinal, e.index, 'sync()'))
        elif e.name == 'ioctl' and any(r in e.rest for r in MUTATING_IOCTLS):
            request = next(r for r in MUTATING_IOCTLS if r in e.rest)
            points.append(('ioctl', e.name, e.ordinal, e.index, request))
        elif e.name == 'openat' and ('O_CREAT' in e.rest or 'O_TRUNC' in e.rest):
            points.append(('open', e.name, e.ordinal, e.index, e.strings[0] if e.strings else ''))
        elif e.name in ('clone', 'clone3', 'fork', 'vfork'):
            child = int(e.result) if e.result.isdigit() else -1
            points.append(('child-start', e.name, e.ordinal, e.index, programs.get(child, '?')))
    close_burst()
    return [(c, s, n, i, d, phase_of(i, marks)) for c, s, n, i, d in points], marks


def changed_since_last_flush(events, main, at):
    path = events[at].path
    for e in reversed(events[:at]):
        if e.pid != main:
            continue
        if e.name in ('fsync', 'fdatasync') and e.path == path:
            return False
        if e.name in ('write', 'pwrite64') and e.path == path:
            return True
        if (e.name.startswith('rename') or e.name.startswith('unlink')) and \
                any(a.startswith(path + '/') for a in e.strings):
            return True
    return True


def spread(items, count):
    if len(items) <= count:
        return list(items)
    return [items[round(k * (len(items) - 1) / (count - 1))] for k in range(count)] if count > 1 else \
        [items[len(items) // 2]]


def select(points, quick):
    if not quick:
        return points
    chosen = []
    keys = sorted({(p[0], p[5]) for p in points})
    for key in keys:
        group = [p for p in points if (p[0], p[5]) == key]
        chosen += spread(group, 1)
    # The program's own transitions are always taken: each flag rename, and
    # the last write of the table (its main header: an interruption just
    # before it leaves a main array that its header does not describe).
    chosen += [p for p in points if p[0] == 'rename' and '.repart_flag_file' in p[4]]
    table_writes = [p for p in points if p[0] == 'write' and p[5] == 'table']
    chosen += table_writes[-1:]
    unique = {p[3]: p for p in chosen}
    return [unique[i] for i in sorted(unique)]


def cmd_points(trace, quick):
    events, main = parse(trace)
    points, marks = candidate_points(events, main)
    for c, s, n, i, d, ph in select(points, quick):
        print('kill', s, n, c, ph, d.replace(' ', '_') or '-')
    writes = [p for p in points if p[0] == 'write']
    # A failing fsync matters where it could lose something: where the file
    # (or, for a directory, its entries) changed since its last flush. A
    # second flush of the same unchanged file has nothing to lose.
    fsyncs = [p for p in points if p[1] == 'fsync' and changed_since_last_flush(events, main, p[3])]
    # Short writes: an image, the flag being set, the table, a restore.
    firsts = [next((p for p in writes if p[5] == 'backup' and p[4].endswith('.bak.tmp.img')), None),
              next((p for p in writes if p[5] == 'backup' and p[4].endswith('.repart_flag_file.tmp')), None),
              next((p for p in writes if p[5] == 'table'), None)]
    restores = [p for p in writes if p[5] == 'restore' and not p[4].endswith('.tmp')]
    firsts.append(restores[len(restores) // 2] if restores else None)
    shorts = {p[3]: p for p in firsts if p}
    if not quick:
        shorts.update({p[3]: p for p in spread(writes, 8)})
    for c, s, n, i, d, ph in (shorts[k] for k in sorted(shorts)):
        print('short', s, n, '-', ph, d.replace(' ', '_'))
    # Failing fsyncs: an image, the flag being set, a restored partition,
    # the last flush before the flag is cleared.
    # The disk is a block device node: /dev/... or the world's view of it.
    disk_syncs = [p for p in fsyncs if p[5] == 'restore' and re.search(r'/loop\d+$', p[4])]
    picks = [next((p for p in fsyncs if p[4].endswith('.bak.tmp.img')), None),
             next((p for p in fsyncs if p[5] == 'backup' and p[4].endswith('.repart_flag_file.tmp')), None),
             disk_syncs[0] if disk_syncs else None, disk_syncs[-1] if disk_syncs else None]
    eios = {p[3]: p for p in picks if p}
    if not quick:
        eios.update({p[3]: p for p in spread(fsyncs, 6)})
    for c, s, n, i, d, ph in (eios[k] for k in sorted(eios)):
        print('eio', s, n, '-', ph, d.replace(' ', '_') or '-')
    programs = []
    for name in marks[3].values():
        if name not in programs:
            programs.append(name)
    for name in spread(programs, 2) if quick else programs:
        print('child', name, 1, 'child', 'child', '-')
    for c, s, n, i, d, ph in spread([p for p in points if p[5] in ('table', 'restore')], 1 if quick else 3):
        print('twice', s, n, c, ph, 'fsync', 3)


def cmd_order(trace, backup_dir, disk):
    events, main = parse(trace)
    backup_dir = backup_dir.rstrip('/')
    failures = []

    def check(ok, what):
        print(('ok   ' if ok else 'FAIL ') + what)
        if not ok:
            failures.append(what)

    mine = [e for e in events if e.pid == main]

    def dir_synced_between(start, end):
        return any(e.name == 'fsync' and e.path == backup_dir and start < e.index < end for e in mine)

    renames = [e for e in mine if e.name.startswith('rename') and len(e.strings) >= 2]
    flags = flag_renames(events, main)
    flag_at = {i: v for i, v in flags}
    # Images: synced before the rename, the directory after it (before the
    # next rename of anything).
    image_renames = [e for e in renames if is_image(e.strings[1])]
    check(len(image_renames) > 0, '%d images were made' % len(image_renames))
    for e in image_renames:
        # The temporary file it was written under: the image's, or a later
        # piece's.
        temp = '/' + e.strings[0].rsplit('/', 1)[-1]
        name = e.strings[1].rsplit('/', 1)[-1]
        writes = [w for w in events if w.index < e.index and w.name in ('write', 'pwrite64')
                  and w.path and w.path.endswith(temp)]
        last_write = writes[-1].index if writes else -1
        synced = any(s.name in ('fsync', 'fdatasync') and s.path and s.path.endswith(temp)
                     and last_write < s.index < e.index for s in mine)
        check(synced, 'image %s synced before its rename' % name)
        nxt = next((r.index for r in renames if r.index > e.index), len(events))
        check(dir_synced_between(e.index, nxt), 'directory synced after the rename of %s' % name)
        if not re.search(r'\.img$', name):
            # A later piece: durable under its name before the image's name.
            first = next((r.index for r in image_renames if r.index > e.index and
                          r.strings[1].endswith('/' + name.rsplit('.', 1)[0])), None)
            check(first is not None and dir_synced_between(e.index, first),
                  'piece %s durable before its image gets its name' % name)

    disk_writes = [e for e in mine if e.name in ('write', 'pwrite64') and e.path == disk]
    programs = child_programs(events, main)
    set_at = next((i for i, v in flags if v == 1), None)
    clear_at = next((i for i, v in flags if v == 0), None)
    check(set_at is not None and clear_at is not None, 'the flag is set and cleared')
    if set_at is None or clear_at is None:
        return 1
    for at, what in ((set_at, 'set'), (clear_at, 'clear')):
        before = [e for e in mine if e.index < at]
        tmp_written = [e.index for e in before if e.name == 'write' and e.path and
                       e.path.endswith('.repart_flag_file.tmp')]
        check(tmp_written and any(e.name == 'fsync' and e.path and e.path.endswith('.repart_flag_file.tmp')
                                  and tmp_written[-1] < e.index for e in before),
              'flag %s: new content synced before its rename' % what)
    # The record of the repartition: synced before its rename, renamed and
    # the directory synced before the flag is set.
    plan_renames = [e for e in renames if e.strings[1].endswith('/.repart_plan') and e.index < set_at]
    check(len(plan_renames) > 0, 'the repartition recorded before the flag is set')
    for e in plan_renames[-1:]:
        tmp = [w.index for w in mine if w.index < e.index and w.name == 'write' and w.path and
               w.path.endswith('/.repart_plan.tmp')]
        check(tmp and any(x.name == 'fsync' and x.path and x.path.endswith('/.repart_plan.tmp') and
                          tmp[-1] < x.index < e.index for x in mine),
              'record of the repartition synced before its rename')
        check(dir_synced_between(e.index, set_at), 'record of the repartition durable before the flag is set')
    first_disk_write = disk_writes[0].index if disk_writes else len(events)
    check(all(e.index > set_at for e in disk_writes), 'nothing is written to the disk before the flag is set')
    check(dir_synced_between(set_at, first_disk_write), 'flag set durable (directory synced) before the first table write')
    last_disk_write = max((e.index for e in disk_writes if e.index < clear_at), default=-1)
    check(any(e.name == 'fsync' and e.path == disk and last_disk_write < e.index < clear_at for e in mine),
          'table and restored partitions synced (disk fsync) before the flag is cleared')
    last_child_write = max((e.index for e in events if e.pid != main and e.index < clear_at and
                            e.name in ('write', 'pwrite64')), default=-1)
    check(any(e.name == 'sync' and last_child_write < e.index < clear_at for e in mine),
          'what the child programs wrote (unpacked tree, formats) synced before the flag is cleared')
    clear_durable = next((e.index for e in mine if e.name == 'fsync' and e.path == backup_dir
                          and e.index > clear_at), None)
    check(clear_durable is not None, 'flag clear durable (directory synced) before the run ends')
    # The record of completed write-backs: each new record synced before its
    # rename and the directory after it; a record names only what is on the
    # medium (the disk flushed after its last write before the record, and
    # for userdata e2fsck's writes synced); userdata's record comes after its
    # check and before its grow.
    record_renames = [e for e in renames if e.strings[1].endswith('/.repart_restored')]
    check(len(record_renames) > 0, '%d write-backs recorded' % len(record_renames))
    for e in record_renames:
        tmp_writes = [w.index for w in mine if w.index < e.index and w.name == 'write' and w.path and
                      w.path.endswith('/.repart_restored.tmp')]
        check(tmp_writes and any(s.name == 'fsync' and s.path and s.path.endswith('/.repart_restored.tmp') and
                                 tmp_writes[-1] < s.index < e.index for s in mine),
              'record #%d synced before its rename' % e.ordinal)
        nxt = next((r.index for r in renames if r.index > e.index), len(events))
        check(dir_synced_between(e.index, nxt), 'directory synced after the rename of record #%d' % e.ordinal)
        last_write = max((w.index for w in disk_writes if w.index < e.index), default=-1)
        check(any(s.name == 'fsync' and s.path == disk and last_write < s.index < e.index for s in mine),
              'record #%d: the disk flushed after its last write before the record' % e.ordinal)
        child_writes = [w.index for w in events if w.pid != main and w.index < e.index and
                        w.name in ('write', 'pwrite64') and set_at < w.index]
        if child_writes:
            check(any(s.name == 'sync' and child_writes[-1] < s.index < e.index for s in mine),
                  'record #%d: what the child programs wrote synced before the record' % e.ordinal)
    checks = [pid for pid, prog in programs.items() if prog.endswith('/e2fsck')]
    grows = [pid for pid, prog in programs.items() if prog.endswith('/resize2fs')]
    if checks and grows and record_renames:
        check_end = max(ev.index for ev in events if ev.pid == checks[-1])
        grow_start = min(ev.index for ev in events if ev.pid == grows[-1])
        check(any(check_end < e.index < grow_start for e in record_renames),
              "userdata's write-back recorded after its check and before its grow")
    deletions = [e for e in mine if e.name.startswith('unlink') and e.strings and
                 (is_image(e.strings[0]) or
                  (e.strings[0].endswith('/.repart_restored') and e.result.startswith('0')))]
    check(len(deletions) > 0, '%d images deleted' % len(deletions))
    check(clear_durable is not None and all(e.index > clear_durable for e in deletions),
          'images and the record deleted only after the clear is durable')
    del flag_at
    return 1 if failures else 0


def main():
    args = sys.argv[1:]
    if len(args) >= 2 and args[0] == 'points':
        cmd_points(args[1], '--quick' in args[2:])
        return 0
    if len(args) == 4 and args[0] == 'order':
        return cmd_order(args[1], args[2], args[3])
    sys.exit(__doc__)


if __name__ == '__main__':
    sys.exit(main())
