# tests/system/test_timer.py
# The timer on a booted machine: the tick counters advance about 1000 times a second of host time (TCG's
# virtual clock follows the host's), and the BIOS-data-area tick word that sleep reads moves with them.
import struct
import time

import pytest

TICKS_PER_SECOND = 1193182 / 1193    # the interval timer's input clock over the reload value
TOLERANCE = 0.10
BDA_TICK_WORD = 0x437                # physical: BIOS data area 0x400 + 0x37
INTERVAL = 2.0                       # seconds of host time between the two readings of one window
WINDOWS = 4                          # windows tried before the rate must have been met


def counters(kovex):
    raw = kovex.read_virtual(kovex.symbol("tick_counters"), 16)
    ticks16, ticks32, ticks64 = struct.unpack("<H2xIQ", raw)
    bda = struct.unpack("<H", kovex.read_physical(BDA_TICK_WORD, 2))[0]
    return ticks16, ticks32, ticks64, bda


def measure(kovex, interval):
    """(counters before, counters after, host seconds between). Each reading is taken with the machine
    stopped, so the counters and the word belong to one instant and the guest runs exactly in between."""
    kovex.pause()
    first = counters(kovex)
    kovex.resume()
    started = time.monotonic()
    time.sleep(interval)
    kovex.pause()
    elapsed = time.monotonic() - started
    second = counters(kovex)
    kovex.resume()
    return first, second, elapsed


@pytest.mark.timing
def test_tick_counters_advance_at_about_1000_per_second(kovex):
    # A host that starves the emulator (a loaded CI machine) can make the guest miss timer interrupts, never
    # gain any: so no window may run fast, and the best of a few windows must be on the rate.
    rates = []
    for _ in range(WINDOWS):
        first, second, elapsed = measure(kovex, INTERVAL)
        ticks = (second[1] - first[1]) % 2**32
        rates.append(ticks / elapsed)
        # All three counters and the BIOS-data-area word are advanced by the same callback.
        assert (second[0] - first[0]) % 2**16 == ticks % 2**16
        assert second[2] - first[2] == ticks
        assert (second[3] - first[3]) % 2**16 == ticks % 2**16
        if abs(rates[-1] - TICKS_PER_SECOND) <= TOLERANCE * TICKS_PER_SECOND:
            break
    assert max(rates) <= (1 + TOLERANCE) * TICKS_PER_SECOND, rates
    assert abs(max(rates) - TICKS_PER_SECOND) <= TOLERANCE * TICKS_PER_SECOND, rates
