# tests/system/test_rtc.py
# The real-time clock at boot: kmain seeds the random-number generator from four clock reads (seconds,
# minutes, hours and day of the month, from the top byte down), against QEMU's -rtc base.
import datetime
import struct
import time

from kovex_harness import KERNEL_OFFSET

BASE = "2026-03-05T09:04:07"


def seed_of(moment):
    return moment.second << 24 | moment.minute << 16 | moment.hour << 8 | moment.day


def test_the_random_seed_comes_from_the_clock_at_boot(machine_factory):
    started = time.monotonic()
    machine = machine_factory(rtc_base=BASE, paused=True, gdb=True)
    seed_address = machine.symbol("rand_seed")
    machine.break_at(machine.symbol("kernel_entry") - KERNEL_OFFSET)
    initial = struct.unpack("<I", machine.read_physical(seed_address - KERNEL_OFFSET, 4))[0]
    machine.gdb().detach()
    machine.wait_for_boot()
    booted = time.monotonic()
    seeded = machine.read_u32(seed_address)

    start = datetime.datetime.fromisoformat(BASE)
    candidates = {seed_of(start + datetime.timedelta(seconds=s)) for s in range(0, int(booted - started) + 2)}
    assert (seeded - initial) % 2**32 in candidates, (hex(initial), hex(seeded), sorted(map(hex, candidates)))
