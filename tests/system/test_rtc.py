# tests/system/test_rtc.py
# The real-time clock at boot: kmain seeds the random-number generator from four clock reads (seconds,
# minutes, hours and day of the month, from the top byte down), against QEMU's -rtc base.
import datetime
import time


BASE = "2026-03-05T09:04:07"


def seed_of(moment):
    return moment.second << 24 | moment.minute << 16 | moment.hour << 8 | moment.day


def test_the_random_seed_comes_from_the_clock_at_boot(machine_factory):
    # The value kmain hands srand, read at srand's entry (the generator itself may already have been used by
    # then: the DHCP client draws its identifiers while the network comes up).
    started = time.monotonic()
    machine = machine_factory(rtc_base=BASE, paused=True, gdb=True)
    regs = machine.break_at(machine.symbol("_Z5srandj"), timeout=60)
    stopped = time.monotonic()
    seed = machine.read_u32(regs["esp"] + 4)   # the one argument, above the return address
    machine.gdb().detach()
    machine.wait_for_boot()

    start = datetime.datetime.fromisoformat(BASE)
    candidates = {seed_of(start + datetime.timedelta(seconds=s)) for s in range(0, int(stopped - started) + 2)}
    assert seed in candidates, (hex(seed), sorted(map(hex, candidates)))
