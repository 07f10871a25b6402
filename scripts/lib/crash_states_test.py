#!/usr/bin/env python3
"""The states that once failed, as crash_states.regressions() finds them
again, on recordings made up here (no root, no devices): a relayout that
saves userdata and grows it after its write-back has its grow-torn state;
one that formats userdata (no image, no record, no grow) has none and
still gets the backup file system's torn superblock.

  crash_states_test.py
"""
import os
import struct
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crash_states as cs  # noqa: E402

SECTOR = 512
SYSTEM_LBA = 2048
USERDATA_LBA = 180224


class FakeRecording:
    """The events of a run and their payloads, as Recording gives them."""

    def __init__(self):
        self.evs = []
        self.data = []

    def add(self, dev, kind, offset=0, payload=b""):
        i = len(self.evs)
        self.data.append(payload)
        self.evs.append((i, dev, (i + 1, kind, 0, offset, len(payload), i)))
        return i

    def payload(self, r):
        return self.data[r[5]]


def gpt_disk(path):
    """A disk image whose primary GPT names system and userdata."""
    header = bytearray(92)
    header[0:8] = b"EFI PART"
    struct.pack_into("<QQ", header, 40, 34, 524254)
    struct.pack_into("<QII", header, 72, 2, 128, 128)
    entries = bytearray(128 * 128)
    for j, (name, first) in enumerate((("system", SYSTEM_LBA), ("userdata", USERDATA_LBA))):
        e = memoryview(entries)[j * 128:(j + 1) * 128]
        struct.pack_into("<QQ", e, 32, first, first + 1000)
        e[56:56 + 2 * len(name)] = name.encode("utf-16-le")
    with open(path, "wb") as f:
        f.write(b"\0" * SECTOR + bytes(header) + b"\0" * (SECTOR - len(header)) + bytes(entries))
        f.truncate(1 << 20)


def backup_superblock(rec):
    """The backup file system's superblock written (1 KiB at byte 1024)."""
    return rec.add("backup", cs.WRITE, 0, b"\0" * 4096)


def check(what, ok, failures):
    print("%s %s" % ("ok  " if ok else "FAIL", what))
    if not ok:
        failures.append(what)


def variants(out):
    return [r["variant"] for r in out]


def main():
    failures = []
    work = tempfile.mkdtemp(prefix="crash-states-test.")
    disk = os.path.join(work, "disk.img")
    gpt_disk(disk)
    try:
        # Saved, written back, checked, then grown by a write over its
        # superblock's block.
        rec = FakeRecording()
        rec.add("backup", cs.WRITE, 8192, b"....\0.bak.userdata.img\0....")
        backup_superblock(rec)
        rec.add("backup", cs.FSYNC)
        written = b"uboot 2048 2097152 0badc0de\nuserdata %d 33554432 1a2b3c4d\nwritten:userdata %d 0 00000000\n" % (
            USERDATA_LBA, USERDATA_LBA)
        rec.add("backup", cs.WRITE, 65536, written)
        rec.add("backup", cs.FSYNC)
        # e2fsck writes the superblock's block too: not the grow.
        rec.add("disk", cs.WRITE, USERDATA_LBA * SECTOR, b"\3" * 4096)
        rec.add("disk", cs.FSYNC)
        record = written + b"checked:userdata %d 0 00000000\n" % USERDATA_LBA
        checked = rec.add("backup", cs.WRITE, 65536, record)
        rec.add("backup", cs.FSYNC)
        grow = rec.add("disk", cs.WRITE, USERDATA_LBA * SECTOR, b"\1" * 4096)
        rec.add("disk", cs.FSYNC)
        ph = ["restore"] * len(rec.evs)
        out = cs.regressions(rec, rec.evs, ph, SECTOR, disk)
        check("a grown userdata: backup-superblock-torn and grow-torn",
              variants(out) == ["backup-superblock-torn", "grow-torn"], failures)
        torn = [r for r in out if r["variant"] == "grow-torn"]
        check("grow-torn tears the grow's first write, the first sector new",
              bool(torn) and torn[0]["tear"] == [grow, [0]] and torn[0]["k"] == grow + 1, failures)
        check("grow-torn comes after userdata's check", bool(torn) and torn[0]["k"] > checked, failures)
        check("userdata saved: its image named", cs.userdata_saved(rec, rec.evs), failures)

        # A grow whose first write is one sector: the write is lost, the
        # grow's later writes up to its flush are not.
        rec = FakeRecording()
        rec.add("backup", cs.WRITE, 65536, record)
        one = rec.add("disk", cs.WRITE, USERDATA_LBA * SECTOR + SECTOR * 2, b"\1" * SECTOR)
        rec.add("disk", cs.WRITE, USERDATA_LBA * SECTOR + 8192, b"\2" * 4096)
        flush = rec.add("disk", cs.FSYNC)
        out = cs.regressions(rec, rec.evs, ["restore"] * len(rec.evs), SECTOR, disk)
        check("a one-sector grow write: dropped, the state at the grow's flush",
              [(r["variant"], r["drop"], r["k"]) for r in out] == [("grow-torn", [one], flush)], failures)

        # userdata formatted: no image, no record of it, no grow. The raw
        # partitions' record is there, and the backup's superblock.
        rec = FakeRecording()
        rec.add("backup", cs.WRITE, 8192, b"....\0.bak.system.img\0.bak.cache.img\0....")
        backup_superblock(rec)
        rec.add("backup", cs.FSYNC)
        rec.add("backup", cs.WRITE, 65536, b"uboot 2048 2097152 0badc0de\ncache 131072 25165824 12345678\n")
        rec.add("disk", cs.WRITE, USERDATA_LBA * SECTOR, b"\0" * 4096)  # mke2fs over userdata
        rec.add("disk", cs.FSYNC)
        out = cs.regressions(rec, rec.evs, ["restore"] * len(rec.evs), SECTOR, disk)
        check("a formatted userdata: backup-superblock-torn only", variants(out) == ["backup-superblock-torn"],
              failures)
        check("userdata formatted: no image of it", not cs.userdata_saved(rec, rec.evs), failures)

        # Nothing of the backup file system's superblock nor of userdata.
        rec = FakeRecording()
        rec.add("disk", cs.WRITE, 4096, b"\0" * 4096)
        rec.add("disk", cs.FSYNC)
        check("a recording with none of these writes: no states",
              cs.regressions(rec, rec.evs, ["save", "save"], SECTOR, disk) == [], failures)

        # system's superblock written while system is saved (512-byte
        # sectors only: a 4096-byte sector holds it whole).
        rec = FakeRecording()
        sb = rec.add("disk", cs.WRITE, SYSTEM_LBA * SECTOR, b"\0" * 4096)
        out = cs.regressions(rec, rec.evs, ["save"], SECTOR, disk)
        check("system's superblock written while saved: system-superblock-torn",
              [(r["variant"], r["tear"]) for r in out] == [("system-superblock-torn", [sb, [2]])], failures)
    finally:
        os.system("rm -rf '%s'" % work)
    if failures:
        print("%d failed" % len(failures))
        sys.exit(1)
    print("all passed")


if __name__ == "__main__":
    main()
