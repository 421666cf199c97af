# tests/system/test_timer.py
# The timer on a booted machine: channel 0 of the interval timer is programmed as a rate generator dividing its
# 1193182 Hz input by 1193, the tick counters advance at that rate of guest time, the BIOS-data-area tick word
# that sleep reads moves with them, and no tick ever comes faster than the programmed rate.
#
# Guest time is read from the guest's own clock (guest_clock), on machines whose virtual clock follows their
# executed instructions, so a host busy with other work cannot make a correct rate look wrong.
import struct
import time

from guest_clock import ICOUNT, GuestClock, sleep_reading

PIT_INPUT_HZ = 1193182
RELOAD = 1193
TICKS_PER_SECOND = PIT_INPUT_HZ / RELOAD
TOLERANCE = 0.01
BDA_TICK_WORD = 0x437                # physical: BIOS data area 0x400 + 0x37
PIT_COMMAND, PIT_CHANNEL0 = 0x43, 0x40
READ_BACK_STATUS_CHANNEL0 = 0xE2     # read-back: latch channel 0's status (not its count)


def counters(kovex):
    raw = kovex.read_virtual(kovex.symbol("tick_counters"), 16)
    ticks16, ticks32, ticks64 = struct.unpack("<H2xIQ", raw)
    bda = struct.unpack("<H", kovex.read_physical(BDA_TICK_WORD, 2))[0]
    return ticks16, ticks32, ticks64, bda


def snapshot(kovex, clock):
    """The counters and the guest clock at one instant: read with the machine stopped."""
    kovex.pause()
    try:
        return counters(kovex), clock.seconds()
    finally:
        kovex.resume()


def test_channel_0_is_a_rate_generator_loaded_low_then_high_byte(kovex):
    kovex.hmp(f"o /b {PIT_COMMAND:#x} {READ_BACK_STATUS_CHANNEL0:#x}")
    status = int(kovex.hmp(f"i /b {PIT_CHANNEL0:#x}").split("=")[-1].strip(), 16)
    assert (status >> 4) & 3 == 3, hex(status)    # access: low byte, then high byte
    assert (status >> 1) & 7 == 2, hex(status)    # mode 2, the rate generator
    assert status & 1 == 0, hex(status)           # binary count, not BCD


def test_tick_counters_advance_1000_times_a_second_of_guest_time(machine_factory):
    kovex = machine_factory(extra_args=ICOUNT)
    kovex.wait_for_boot()
    clock = GuestClock(kovex)
    for _ in range(2):
        (first, t0) = snapshot(kovex, clock)
        sleep_reading(clock, 2.0)
        (second, t1) = snapshot(kovex, clock)
        ticks = (second[1] - first[1]) % 2**32
        rate = ticks / (t1 - t0)
        assert abs(rate - TICKS_PER_SECOND) <= TOLERANCE * TICKS_PER_SECOND, (ticks, t1 - t0, rate)
        # All three counters and the BIOS-data-area word are advanced by the same callback.
        assert (second[0] - first[0]) % 2**16 == ticks % 2**16
        assert second[2] - first[2] == ticks
        assert (second[3] - first[3]) % 2**16 == ticks % 2**16


def test_ticks_never_come_faster_than_the_programmed_rate(kovex):
    # Against the host's clock a starved emulator can only lose ticks, so this bound holds on any host, and
    # a timer programmed too fast fails it.
    kovex.pause()
    first = counters(kovex)[1]
    kovex.resume()
    started = time.monotonic()
    time.sleep(3.0)
    kovex.pause()
    elapsed = time.monotonic() - started
    second = counters(kovex)[1]
    kovex.resume()
    ticks = (second - first) % 2**32
    assert 0 < ticks <= (1 + TOLERANCE) * TICKS_PER_SECOND * elapsed, (ticks, elapsed)
