"""The guest's own clock, read from the host: the ACPI power-management timer of QEMU's PC (3.579545 MHz, 24
bits, at port 0x608, where the firmware puts the PIIX4's power-management block), which counts QEMU's virtual
time. Machines started with ICOUNT run their virtual clock off the instructions they execute, one nanosecond
each: a host that starves the emulator slows guest time, the guest's work and its timer interrupts together,
so a tick rate measured against this clock holds however busy the host is. (With QEMU's automatic rate the
guest gets fewer instructions per millisecond on a busy host, and a long stretch with interrupts off then
swallows timer ticks.) The guest then runs somewhat slower than the host's clock on this kind of machine."""
import time


ICOUNT = ("-icount", "shift=0")
PM_TIMER_PORT = 0x608
PM_TIMER_HZ = 3579545
PM_TIMER_MASK = (1 << 24) - 1
PM_TIMER_PERIOD = (PM_TIMER_MASK + 1) / PM_TIMER_HZ   # 4.69 s of guest time before the count wraps


def pm_timer(kovex):
    """The power-management timer's count, read through the monitor's port access."""
    answer = kovex.hmp(f"i /w {PM_TIMER_PORT:#x}")
    return int(answer.split("=")[-1].strip(), 16) & PM_TIMER_MASK


class GuestClock:
    """Guest seconds since it was made, unwrapped from the 24-bit count. It must be read at least once per
    wrap period of guest time; at one nanosecond an instruction guest time runs no faster than the host
    executes a thousand million instructions a second, so reads under 3 s of host time apart are enough (the
    limit this enforces)."""

    def __init__(self, kovex):
        self.kovex = kovex
        self.last = pm_timer(kovex)
        self.last_host = time.monotonic()
        self.counts = 0

    def seconds(self):
        now = pm_timer(self.kovex)
        host = time.monotonic()
        assert host - self.last_host < 3.0, "the guest clock was left unread for longer than it can count"
        self.counts += (now - self.last) & PM_TIMER_MASK
        self.last, self.last_host = now, host
        return self.counts / PM_TIMER_HZ


def sleep_reading(clock, seconds):
    """Sleeps for `seconds` of host time while keeping the clock read often enough."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(left, 0.5))
        clock.seconds()
