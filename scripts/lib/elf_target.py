#!/usr/bin/env python3
"""Checks that programs are built for a device target and linked statically.

    elf_target.py --arch armhf|arm64 PROGRAM...

Each program must be an ELF executable of the target's class, byte order and
machine (armhf: 32-bit little-endian EM_ARM with the hard-float ABI flag;
arm64: 64-bit little-endian EM_AARCH64) with no program interpreter
(PT_INTERP) and no dynamic section (PT_DYNAMIC): the recovery has no dynamic
loader to rely on, and qemu-user starts children only from static programs.
Prints one line per program; exits 1 when any fails.
"""
import argparse
import struct
import sys

EM_ARM, EM_AARCH64 = 40, 183
ET_EXEC, ET_DYN = 2, 3
PT_DYNAMIC, PT_INTERP = 2, 3
EF_ARM_ABI_FLOAT_HARD = 0x400

TARGETS = {
    "armhf": {"elf_class": 1, "machine": EM_ARM, "hard_float": True},
    "arm64": {"elf_class": 2, "machine": EM_AARCH64, "hard_float": False},
}


def problems(path, target):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        return [f"unreadable: {e.strerror}"]
    if len(data) < 52 or data[:4] != b"\x7fELF":
        return ["not an ELF file"]
    found = []
    elf_class, byte_order = data[4], data[5]
    if elf_class != target["elf_class"]:
        found.append(f"ELF class {elf_class}, want {target['elf_class']}")
    if byte_order != 1:
        found.append("not little-endian")
        return found
    if elf_class == 1:
        e_type, e_machine, _, _, e_phoff, _, e_flags, _, e_phentsize, e_phnum = struct.unpack_from(
            "<HHIIIIIHHH", data, 16)
    elif elf_class == 2:
        e_type, e_machine, _, _, e_phoff, _, e_flags, _, e_phentsize, e_phnum = struct.unpack_from(
            "<HHIQQQIHHH", data, 16)
    else:
        return found + [f"unknown ELF class {elf_class}"]
    if e_machine != target["machine"]:
        found.append(f"machine {e_machine}, want {target['machine']}")
    if e_type not in (ET_EXEC, ET_DYN):
        found.append(f"type {e_type} is no executable")
    if target["hard_float"] and not e_flags & EF_ARM_ABI_FLOAT_HARD:
        found.append("not the hard-float ABI")
    for i in range(e_phnum):
        at = e_phoff + i * e_phentsize
        if at + 4 > len(data):
            found.append("program headers past the end of the file")
            break
        (p_type,) = struct.unpack_from("<I", data, at)
        if p_type == PT_INTERP:
            found.append("has a program interpreter (PT_INTERP): dynamically linked")
        elif p_type == PT_DYNAMIC:
            found.append("has a dynamic section (PT_DYNAMIC)")
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", required=True, choices=sorted(TARGETS))
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    failed = 0
    for path in args.programs:
        found = problems(path, TARGETS[args.arch])
        if found:
            failed += 1
            print(f"FAIL {path}: " + "; ".join(found))
        else:
            print(f"ok   {path}: {args.arch}, static")
    print(f"{len(args.programs) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
