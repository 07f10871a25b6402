#!/usr/bin/env python3
"""The states a power cut can leave, from the log of devworld/media-recorder.

  crash_states.py plan LOGDIR WORK --sector N --seed N (--quick N | --count N)
                        [--regressions 0]
      Reads the recording of one run (between the marks "run-start" and
      "run-end"), writes the media as they stood at "run-start" into
      WORK/base-disk.img and WORK/base-backup.img, counts the distinct states
      the recording allows and prints a sample of them, one recipe (JSON) a
      line, to standard output; the counts go to standard error. The states
      that once failed (found again by what they are) come first, unless
      --regressions 0; --count N draws 2N distinct states at random (a run
      tries the first N that differ), --quick N takes N of every phase.
  crash_states.py make LOGDIR WORK RECIPE OUTDIR
      Writes the state of RECIPE (a line of "plan") into OUTDIR/disk.img and
      OUTDIR/backup.img and prints its sha256 (of both images, by their
      data extents: the same state made twice hashes the same).

The model, per device (the phone's disk, and the backup directory's file
system on a disk of its own): what was answered before the device's last
flush is on the media; of the writes answered after it, the media hold any
of them, a sector at a time. A state is a crash point (the events of the
run before it were sent) and, for the device of the last event, either the
writes since its last flush kept (a prefix of the run), one of them dropped,
or the last one torn; the other device keeps a prefix of its unflushed
writes. A small write (up to 64 KiB: table headers and arrays, superblocks,
the flag file's blocks, journal blocks) tears into any subset of its sectors;
a larger one (a stream of image or copy data) tears at one point: its first
sectors new, the rest old. A 4096-byte-sector disk tears at 4096 bytes.
"""
import ctypes
import errno
import hashlib
import json
import os
import random
import re
import struct
import sys

RECORD = struct.Struct("<QIIQQQ")  # seq, kind, file, offset, length, data_offset
WRITE, ZERO, TRUNCATE, FSYNC, MARK = 1, 2, 3, 4, 5
DEVICES = {"disk": "/devworld-disk.img", "backup": "/devworld-backup.ext4"}
BACKUP_SECTOR = 512  # the backup directory's loop device
SMALL = 64 * 1024
PHASES = ["save", "table", "restore", "finish"]


class Recording:
    def __init__(self, logdir):
        self.logdir = logdir
        names = {}
        with open(os.path.join(logdir, "files")) as f:
            for line in f:
                n, name = line.rstrip("\n").split(" ", 1)
                names[int(n)] = name
        raw = open(os.path.join(logdir, "log"), "rb").read()
        self.records = [RECORD.unpack_from(raw, i) for i in range(0, len(raw) - len(raw) % RECORD.size, RECORD.size)]
        # The files of the devices are the ones alive at the run's start: the
        # last numbers given to their names before it.
        start = self.mark_index("run-start", names)
        self.end = self.mark_index("run-end", names)
        self.start = start
        self.file_of = {}
        for i in range(start):
            r = self.records[i]
            for dev, name in DEVICES.items():
                if names.get(r[2]) == name:
                    self.file_of[dev] = r[2]
        missing = [d for d in DEVICES if d not in self.file_of]
        if missing:
            sys.exit("crash_states: no %s in the recording" % " ".join(missing))
        self.dev_of = {v: k for k, v in self.file_of.items()}
        self.data = open(os.path.join(logdir, "data"), "rb")

    def mark_index(self, label, names):
        for i, r in enumerate(self.records):
            if r[1] == MARK and names.get(r[2]) == "mark:" + label:
                return i
        sys.exit("crash_states: no mark %s in the recording" % label)

    def payload(self, r):
        self.data.seek(r[5])
        return self.data.read(r[4])


_libc = ctypes.CDLL(None, use_errno=True)
_libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_longlong, ctypes.c_longlong]
FALLOC_PUNCH_HOLE_KEEP_SIZE = 0x02 | 0x01


def zero(f, offset, length):
    """Zeros at [offset, offset + length) of f: a hole punched where the
    file system can (a discard reads back as zeros), else written."""
    f.flush()
    end = offset + length
    if os.fstat(f.fileno()).st_size < end:
        f.truncate(end)
    if _libc.fallocate(f.fileno(), FALLOC_PUNCH_HOLE_KEEP_SIZE, offset, length) == 0:
        return
    f.seek(offset)
    left = length
    while left:
        n = min(left, 1 << 20)
        f.write(b"\0" * n)
        left -= n


def content_hash(paths):
    """sha256 of the files' bytes, read by their data extents (holes are
    zeros and skipped): equal files made the same way hash the same."""
    h = hashlib.sha256()
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            size = os.fstat(fd).st_size
            h.update(b"file %d\n" % size)
            pos = 0
            while pos < size:
                try:
                    data = os.lseek(fd, pos, os.SEEK_DATA)
                except OSError as e:
                    if e.errno != errno.ENXIO:
                        raise
                    break
                hole = os.lseek(fd, data, os.SEEK_HOLE)
                h.update(b"extent %d %d\n" % (data, hole - data))
                os.lseek(fd, data, os.SEEK_SET)
                left = hole - data
                while left:
                    b = os.read(fd, min(left, 1 << 22))
                    if not b:
                        break
                    h.update(b)
                    left -= len(b)
                pos = hole
        finally:
            os.close(fd)
    return h.hexdigest()


def apply(f, r, payload_of, sectors=None, sector=512):
    """Applies record r to the open file f; `sectors`: the sector indexes of
    the write to apply (None: all)."""
    kind, offset, length = r[1], r[3], r[4]
    if kind == TRUNCATE:
        f.flush()
        f.truncate(offset)
    elif kind == ZERO:
        zero(f, offset, length)
    elif kind == WRITE:
        data = payload_of(r)
        if sectors is None:
            f.seek(offset)
            f.write(data)
        else:
            for s in sectors:
                f.seek(offset + s * sector)
                f.write(data[s * sector:(s + 1) * sector])


def sector_of(dev, disk_sector):
    return disk_sector if dev == "disk" else BACKUP_SECTOR


def write_base(rec, work):
    """The media at the run's start: every change recorded before it."""
    paths = {}
    for dev in DEVICES:
        paths[dev] = os.path.join(work, "base-%s.img" % dev)
        open(paths[dev], "wb").close()
    files = {dev: open(p, "r+b") for dev, p in paths.items()}
    for r in rec.records[:rec.start]:
        dev = rec.dev_of.get(r[2])
        if dev:
            apply(files[dev], r, rec.payload)
    for f in files.values():
        f.close()
    return paths


def events(rec):
    """The run's events on the two devices: (index, device, record)."""
    out = []
    for r in rec.records[rec.start + 1:rec.end]:
        dev = rec.dev_of.get(r[2])
        if dev and r[1] in (WRITE, ZERO, TRUNCATE, FSYNC):
            out.append((len(out), dev, r))
    return out


def gpt_header(base_disk, sector):
    """The primary GPT header of the disk at the run's start, with the
    disk's size and its entry array: (first usable LBA, last usable LBA,
    entry array bytes, entry size, disk size in bytes)."""
    with open(base_disk, "rb") as f:
        f.seek(sector)
        h = f.read(92)
        first, last = struct.unpack_from("<QQ", h, 40)
        entries_lba, count, size = struct.unpack_from("<QII", h, 72)
        f.seek(entries_lba * sector)
        raw = f.read(count * size)
        disk_size = os.fstat(f.fileno()).st_size
    return first, last, raw, size, disk_size


def table_regions(base_disk, sector):
    """Byte ranges of the GPT on the disk: before the first usable LBA and
    after the last."""
    first, last, _, _, disk_size = gpt_header(base_disk, sector)
    return [(0, first * sector), ((last + 1) * sector, disk_size)]


def phases(rec, evs, regions):
    """The phase of each event: save (the images, until the flag is set),
    table (from the flag to the last write of the new table), restore
    (write-back, grow, format), finish (from the flag's clear)."""
    def in_table(r):
        return any(r[3] < hi and r[3] + r[4] > lo for lo, hi in regions)

    set_at = clear_at = table_end = None
    table_at = None
    for i, dev, r in evs:
        if dev == "backup" and r[1] == WRITE:
            payload = rec.payload(r) if clear_at is None else b""
            if set_at is None and b"repart_flag=1" in payload:
                set_at = i
            if set_at is not None and clear_at is None and b"repart_flag=0" in payload:
                clear_at = i
        if dev == "disk" and r[1] == WRITE:
            if table_at is None and set_at is not None and in_table(r):
                table_at = i
            elif table_at is not None and table_end is None and not in_table(r):
                table_end = i
    n = len(evs)
    set_at = n if set_at is None else set_at
    table_end = n if table_end is None else table_end
    clear_at = n if clear_at is None else clear_at
    out = []
    for i in range(n):
        out.append("save" if i < set_at else "table" if i < table_end
                   else "restore" if i < clear_at else "finish")
    return out


def unflushed(evs, k):
    """For each device: the indexes of its writes after its last flush among
    the first k events."""
    pend = {d: [] for d in DEVICES}
    for i, dev, r in evs[:k]:
        if r[1] == FSYNC:
            pend[dev] = []
        else:
            pend[dev].append(i)
    return pend


def sectors_of(r, sector):
    return max(1, r[4] // sector)


def count_states(evs, disk_sector, subsets=True):
    """Distinct states the model allows (before sampling) at each crash
    point; `subsets`: a small write tears into any subset of its sectors,
    else at one point as a large one."""
    counts = {}
    pend = {d: [] for d in DEVICES}
    for k in range(1, len(evs) + 1):
        i, dev, r = evs[k - 1]
        if r[1] == FSYNC:
            pend[dev] = []
            continue
        pend[dev].append(i)
        other = "backup" if dev == "disk" else "disk"
        n = 1 + (len(pend[dev]) - 1)
        if r[1] == WRITE:
            s = sectors_of(r, sector_of(dev, disk_sector))
            n += (2 ** s - 2) if subsets and r[4] <= SMALL else (s - 1)
        counts[k] = n * (len(pend[other]) + 1)
    return counts


def recipe_for(evs, k, variant, rng, disk_sector):
    i, dev, r = evs[k - 1]
    pend = unflushed(evs, k)
    other = "backup" if dev == "disk" else "disk"
    recipe = {"k": k, "device": dev, "variant": variant, "drop": [], "tear": None}
    if variant == "drop" and len(pend[dev]) > 1:
        recipe["drop"] = [rng.choice(pend[dev][:-1])]
    elif variant == "torn" and r[1] == WRITE:
        s = sectors_of(r, sector_of(dev, disk_sector))
        if s > 1:
            if r[4] <= SMALL:
                mask = [x for x in range(s) if rng.random() < 0.5]
                if len(mask) in (0, s):
                    mask = [rng.randrange(s)]
                recipe["tear"] = [i, mask]
            else:
                recipe["tear"] = [i, list(range(rng.randrange(1, s)))]
        else:
            recipe["variant"] = "prefix"
    else:
        recipe["variant"] = "prefix"
    # The other device keeps a prefix of its unflushed writes (None: all).
    po = pend[other]
    j = rng.randrange(len(po) + 1)
    recipe["other_cut"] = po[j] if j < len(po) else None
    return recipe


def plan(args):
    logdir, work = args[0], args[1]
    opts = dict(zip(args[2::2], args[3::2]))
    disk_sector = int(opts.get("--sector", "512"))
    rng = random.Random(int(opts.get("--seed", "1")))
    quick = opts.get("--quick")
    count = int(opts.get("--count", "0"))
    rec = Recording(logdir)
    base = write_base(rec, work)
    with open(os.path.join(work, "meta.json"), "w") as f:
        json.dump({"sector": disk_sector}, f)
    evs = events(rec)
    ph = phases(rec, evs, table_regions(base["disk"], disk_sector))
    counts = count_states(evs, disk_sector)
    by_phase = {p: 0 for p in PHASES}
    for k, n in counts.items():
        by_phase[ph[k - 1]] += n
    points = {p: 0 for p in PHASES}
    for k in counts:
        points[ph[k - 1]] += 1
    torn_at_a_point = sum(count_states(evs, disk_sector, subsets=False).values())
    writes = sum(1 for e in evs if e[2][1] != FSYNC)
    flushes = sum(1 for e in evs if e[2][1] == FSYNC)
    sys.stderr.write("recording: %d writes and %d flushes in the run (disk %d, backup %d)\n" % (
        writes, flushes, sum(1 for e in evs if e[1] == "disk"), sum(1 for e in evs if e[1] == "backup")))
    sys.stderr.write("crash points after a write: %d (%s)\n" % (
        sum(points.values()), ", ".join("%s %d" % (p, points[p]) for p in PHASES)))
    sys.stderr.write("distinct states the recording allows: %s with every write torn at one point; "
                     "%s with small writes torn into any subset of their sectors (%s)\n" % (
                         big(torn_at_a_point), big(sum(counts.values())),
                         ", ".join("%s %s" % (p, big(by_phase[p])) for p in PHASES)))
    # Crash points after a write (a state right after a flush equals one
    # right before it).
    points = {p: [k for k in counts if ph[k - 1] == p] for p in PHASES}
    seen = set()
    emitted = []

    def emit(recipe):
        k = recipe["k"]
        recipe["phase"] = ph[k - 1]
        key = json.dumps([recipe["k"], recipe["drop"], recipe["tear"], recipe["other_cut"]])
        if key in seen:
            return False
        seen.add(key)
        recipe["id"] = len(emitted) + 1
        emitted.append(recipe)
        print(json.dumps(recipe, separators=(",", ":")))
        return True

    want_regressions = opts.get("--regressions", "1") == "1"
    recipes = regressions(rec, evs, ph, disk_sector, base["disk"]) if want_regressions else []
    if want_regressions and not any(r["variant"] == "grow-torn" for r in recipes):
        # A relayout that formats userdata saves no image of it: no grow
        # to cut. One that saves it and shows no grow is worth a word.
        if userdata_saved(rec, evs):
            sys.stderr.write("crash_states: the recording has no grow of userdata after its write-back\n")
        else:
            sys.stderr.write("crash_states: userdata is not saved in the recording (no grow to cut)\n")
    for recipe in recipes:
        emit(recipe)
    if opts.get("--superblocks") == "1":
        for recipe in superblock_tears(rec, evs, disk_sector):
            emit(recipe)
    variants = ["prefix", "drop", "torn"]
    if quick:
        per = int(quick)
        chosen = []
        for p in PHASES:
            ks = points[p]
            if not ks:
                continue
            for j in range(per):
                k = ks[min(len(ks) - 1, (2 * j + 1) * len(ks) // (2 * per))]
                chosen.append((k, variants[j % 3]))
        for k, variant in chosen:
            emit(recipe_for(evs, k, variant, rng, disk_sector))
    else:
        # Twice the distinct recipes asked for: some states turn out equal
        # (by the hash of their images) and are tried once; the runner stops
        # at `count` distinct states tried.
        ks = sorted(counts)
        distinct, draws = 0, 0
        while ks and distinct < 2 * count and draws < 100 * count:
            draws += 1
            k, variant = rng.choice(ks), rng.choice(variants)
            distinct += emit(recipe_for(evs, k, variant, rng, disk_sector))


# The record of userdata's write-back before its grow (one line of the
# record file, without the mark of the grow's end).
USERDATA_RECORD = re.compile(rb"(?m)^userdata (\d+) \d+ [0-9a-f]{8}$")


def userdata_saved(rec, evs):
    """Whether the run made an image of userdata: its name went into a
    directory block of the backup file system."""
    return any(dev == "backup" and r[1] == WRITE and b".bak.userdata.img" in rec.payload(r) for _, dev, r in evs)


def partition_start(base_disk, sector, name):
    """Byte offset of the named partition in the disk's table at the run's
    start, or None."""
    _, _, raw, size, _ = gpt_header(base_disk, sector)
    for j in range(len(raw) // size if size else 0):
        e = raw[j * size:(j + 1) * size]
        if len(e) < 128:
            break
        if e[56:128].decode("utf-16-le", "replace").split("\0", 1)[0] == name:
            return struct.unpack_from("<Q", e, 32)[0] * sector
    return None


def regressions(rec, evs, ph, disk_sector, base_disk):
    """States that once failed, found again in every recording by what they
    are, tried before the drawn ones.

    grow-torn: the power goes as resize2fs starts to grow userdata after its
    write-back: of its first write to the block that holds the superblock
    only the first sector reached the flash (a 4096-byte-sector disk: the
    write is lost, the grow's later writes up to its flush are not).

    backup-superblock-torn: the power goes as the kernel writes the backup
    directory's ext4 superblock (1 KiB at byte 1024, on a disk of 512-byte
    sectors): of its first write in the run only the superblock's first
    sector reached the media, so the superblock fails its checksum and the
    file system does not mount until it is checked.

    system-superblock-torn: the same for system's superblock while system
    is saved (before the table is written), on a disk of 512-byte sectors.
    A system mounted read-write to be archived had its superblock written
    by the kernel; torn, it failed its checksum, and a file system as small
    as the sample phone's has no backup superblock, so no run could mount
    it again. Archiving mounts system read-only, so a recording normally
    holds no such write; where one does, its state is tried first.

    Each is absent where the recording has no such write: a relayout that
    does not keep userdata records no write-back of it and has no grow."""
    out = []
    system = partition_start(base_disk, disk_sector, "system")
    if system is not None and disk_sector < 1024:
        sb = system + 1024
        for i, dev, r in evs:
            if ph[i] != "save":
                break
            if dev == "disk" and r[1] == WRITE and r[3] <= sb and r[3] + r[4] >= sb + 1024:
                out.append({"k": i + 1, "device": "disk", "variant": "system-superblock-torn", "drop": [],
                            "tear": [i, [(sb - r[3]) // disk_sector]], "other_cut": None})
                break
    for i, dev, r in evs:
        if dev == "backup" and r[1] == WRITE and r[3] <= 1024 and r[3] + r[4] >= 2048:
            out.append({"k": i + 1, "device": "backup", "variant": "backup-superblock-torn", "drop": [],
                        "tear": [i, [(1024 - r[3]) // BACKUP_SECTOR]], "other_cut": None})
            break
    recorded = None
    for i, dev, r in evs:
        if dev == "backup" and r[1] == WRITE:
            payload = rec.payload(r)
            m = USERDATA_RECORD.search(payload)
            # The record of userdata's check: the grow comes next.
            if m and re.search(rb"(?m)^checked:userdata ", payload):
                recorded = (i, int(m.group(1)))
                break
    if recorded is None:
        return out
    start = recorded[1] * disk_sector
    for i, dev, r in evs[recorded[0] + 1:]:
        if dev == "disk" and r[1] == WRITE and r[3] < start + 4096 and r[3] + r[4] > start:
            if sectors_of(r, disk_sector) > 1:
                out.append({"k": i + 1, "device": "disk", "variant": "grow-torn", "drop": [],
                            "tear": [i, [0]], "other_cut": None})
            else:
                flush = next((j for j, d, x in evs[i + 1:] if d == "disk" and x[1] == FSYNC), len(evs))
                out.append({"k": flush, "device": "disk", "variant": "grow-torn", "drop": [i],
                            "tear": None, "other_cut": None})
            break
    return out


EXT4_MAGIC = b"\x53\xef"  # at byte 56 of the superblock


def superblock_tears(rec, evs, disk_sector):
    """Every write of an ext4 superblock (1 KiB at byte 1024 of a 4 KiB
    block: a file system's own, or its copy in the journal) that spans two
    sectors, torn both ways: only its first half new, only its second half
    new, each with the write's other sectors new. The power going after
    that write, before its flush."""
    out = []
    for i, dev, r in evs:
        if r[1] != WRITE:
            continue
        sector = sector_of(dev, disk_sector)
        if sector > 512:
            continue
        payload = rec.payload(r)
        x = (1024 - r[3]) % 4096
        while x + 1024 <= len(payload):
            if payload[x + 56:x + 58] == EXT4_MAGIC:
                first, second = x // sector, (x + 512) // sector
                every = range(sectors_of(r, sector))
                for keep_old in (second, first):
                    out.append({"k": i + 1, "device": dev, "variant": "superblock-torn", "drop": [],
                                "tear": [i, [j for j in every if j != keep_old]], "other_cut": None})
            x += 4096
    return out


def big(n):
    return str(n) if n < 10 ** 12 else "%.3g" % float(n) if n < 10 ** 300 else "10^%d" % (len(str(n)) - 1)


def make(args):
    logdir, work, recipe_text, out = args
    recipe = json.loads(recipe_text)
    rec = Recording(logdir)
    evs = events(rec)
    meta = json.load(open(os.path.join(work, "meta.json")))
    disk_sector = meta["sector"]
    k = recipe["k"]
    dev = recipe["device"]
    other = "backup" if dev == "disk" else "disk"
    pend = unflushed(evs, k)
    drop = set(recipe["drop"])
    tear = recipe["tear"]
    cut = recipe["other_cut"]
    skip = set(drop)
    if cut is not None:
        skip.update(i for i in pend[other] if i >= cut)
    os.makedirs(out, exist_ok=True)
    paths = {}
    for d in DEVICES:
        paths[d] = os.path.join(out, "%s.img" % d)
        os.system("cp --sparse=always '%s' '%s'" % (os.path.join(work, "base-%s.img" % d), paths[d]))
    files = {d: open(p, "r+b") for d, p in paths.items()}
    for i, d, r in evs[:k]:
        if r[1] == FSYNC or i in skip:
            continue
        sectors = None
        if tear and tear[0] == i:
            sectors = tear[1]
        apply(files[d], r, rec.payload, sectors, sector_of(d, disk_sector))
    for d in DEVICES:
        files[d].close()
    print(content_hash(paths[d] for d in DEVICES))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if sys.argv[1] == "plan":
        plan(sys.argv[2:])
    elif sys.argv[1] == "make":
        make(sys.argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
