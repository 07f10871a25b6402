#!/usr/bin/env python3
"""The write logs of qemu's blklogwrites block driver, for the emulated
phone's strict power loss (scripts/machine-power-loss).

A log holds a superblock (magic, version, entry count, sector size) in its
first sector, then one entry per request that reached the disk, in order:
a sector with the entry (first sector, sector count, flags) followed by the
written data (none for a flush or a discard). A disk as of a flush is its
image before the run with every write logged before that flush applied.

  blklog.py sample DISK_LOG BACKUP_LOG OUT STOP_FILE
      polls both logs' entry counts until STOP_FILE exists and writes one
      line "DISK BACKUP" whenever they change; each pair is read as one
      moment (the backup's count read before and after the disk's agrees)
  blklog.py states DISK_LOG BACKUP_LOG SAMPLES
      the strict power-loss states of the run, one line each, in order:
      "NAME DISK_ENTRIES BACKUP_ENTRIES": the power lost just after a flush
      of one disk, each disk keeping what it had flushed by then (its log's
      first ENTRIES entries) and nothing after; a flush whose moment the
      samples cannot place against the other disk's flushes is left out and
      counted on standard error
  blklog.py advance IMAGE LOG ENTRIES
      applies the log's writes to IMAGE up to its first ENTRIES entries,
      from where the last advance of IMAGE left off (IMAGE.applied)
"""
import os
import struct
import sys
import time

MAGIC = 0x6A736677736872
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8
SUPER = struct.Struct("<QQQI")
ENTRY = struct.Struct("<QQQQ")


def read_super(f):
    f.seek(0)
    magic, version, count, sector = SUPER.unpack(f.read(SUPER.size))
    if magic != MAGIC:
        return None
    return count, sector


def entries(path):
    """(index, first sector, sector count, flags, data offset) of each
    entry the superblock counts."""
    with open(path, "rb") as f:
        head = read_super(f)
        if head is None:
            raise SystemExit(f"{path}: no blklogwrites log")
        count, sector = head
        at = 1
        for i in range(count):
            f.seek(at * sector)
            first, n, flags, _ = ENTRY.unpack(f.read(ENTRY.size))
            data = (at + 1) * sector
            yield i, first, n, flags, data, sector
            at += 1 + (0 if flags & (DISCARD | FLUSH | MARK) else n)


def count_of(fd):
    """The entry count of a log being written, read past any buffer."""
    raw = os.pread(fd, SUPER.size, 0)
    if len(raw) < SUPER.size:
        return 0
    magic, _, count, _ = SUPER.unpack(raw)
    return count if magic == MAGIC else 0


def sample(disk_log, backup_log, out, stop):
    last = None
    with open(out, "w") as o:
        while not os.path.exists(stop):
            try:
                d, b = os.open(disk_log, os.O_RDONLY), os.open(backup_log, os.O_RDONLY)
                try:
                    while not os.path.exists(stop):
                        b1 = count_of(b)
                        a = count_of(d)
                        b2 = count_of(b)
                        if b1 == b2 and (a, b1) != last:
                            last = (a, b1)
                            o.write(f"{a} {b1}\n")
                            o.flush()
                        time.sleep(0.002)
                finally:
                    os.close(d)
                    os.close(b)
            except FileNotFoundError:
                time.sleep(0.01)


def flushes(path):
    """Entry counts just after each flush of the log (the entry included)."""
    return [i + 1 for i, _, _, flags, _, _ in entries(path) if flags & FLUSH]


def durable(flush_counts, entries_seen):
    """Entries of the log that a disk had flushed once it had logged
    `entries_seen`: those up to its last flush among them."""
    best = 0
    for c in flush_counts:
        if c <= entries_seen:
            best = c
    return best


def states(disk_log, backup_log, samples_path):
    samples = [(0, 0)]
    with open(samples_path) as s:
        for line in s:
            a, b = line.split()
            samples.append((int(a), int(b)))
    fa, fb = flushes(disk_log), flushes(backup_log)
    out, unplaced = [], 0

    def place(flush, own, other_flushes, own_index):
        """The other disk's durable entries at the moment of this flush: the
        samples around it must not hold a flush of the other disk between
        them, else the order of the two is not known."""
        for j in range(1, len(samples)):
            if samples[j][own_index] >= flush:
                lo, hi = samples[j - 1][1 - own_index], samples[j][1 - own_index]
                if durable(other_flushes, lo) != durable(other_flushes, hi):
                    return None
                return durable(other_flushes, hi)
        return None

    for n, c in enumerate(fa, 1):
        other = place(c, fa, fb, 0)
        if other is None:
            unplaced += 1
        else:
            out.append((c, other, f"disk-flush-{n}"))
    for n, c in enumerate(fb, 1):
        other = place(c, fb, fa, 1)
        if other is None:
            unplaced += 1
        else:
            out.append((other, c, f"backup-flush-{n}"))
    # In the order of the run; one state per pair of disk contents.
    seen = set()
    for a, b, name in sorted(out):
        if (a, b) in seen:
            continue
        seen.add((a, b))
        print(f"{name} {a} {b}")
    print(f"{len(fa)} flushes of the disk, {len(fb)} of the backup disk, {unplaced} not placed, "
          f"{len(seen)} states", file=sys.stderr)


def advance(image, log, upto):
    mark = image + ".applied"
    done = int(open(mark).read()) if os.path.exists(mark) else 0
    if upto < done:
        raise SystemExit(f"{image} is past entry {upto} already ({done})")
    with open(image, "r+b") as img, open(log, "rb") as f:
        for i, first, n, flags, data, sector in entries(log):
            if i < done:
                continue
            if i >= upto:
                break
            # A discard leaves the image's bytes (qemu passes none to the file).
            if flags & (DISCARD | FLUSH | MARK) or n == 0:
                continue
            f.seek(data)
            img.seek(first * sector)
            img.write(f.read(n * sector))
    with open(mark, "w") as m:
        m.write(str(upto))


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "sample" and len(args) == 4:
        sample(*args)
    elif cmd == "states" and len(args) == 3:
        states(*args)
    elif cmd == "advance" and len(args) == 3:
        advance(args[0], args[1], int(args[2]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
