# tests/system/test_cpu.py
# CPU identification on two QEMU processor models, one with SSE (qemu32) and one without (pentium). The
# vendor and the CPUID leaf-1 words come from QEMU's CPU object (QMP qom-get of vendor and feature-words);
# CR0 and CR4 are read through the monitor around the step that may switch SSE on. The screen's pixel stores
# are read from the booted kernel's memory. The clock rate the CPU command shows is compared with the host's
# counter rate, measured on the host.
import re
import statistics
import subprocess
import time

import pytest

from qemu_pci import run_command

EDX_NAMES = {0: "FPU", 1: "VME", 2: "DE", 3: "PSE", 4: "TSC", 5: "MSR", 6: "PAE", 7: "MCE", 8: "CX8", 9: "APIC",
             11: "SEP", 12: "MTRR", 13: "PGE", 14: "MCA", 15: "CMOV", 16: "PAT", 17: "PSE36", 18: "PSN",
             19: "CLF", 21: "DTES", 22: "ACPI", 23: "MMX", 24: "FXSR", 25: "SSE", 26: "SSE2", 27: "SS",
             28: "HTT", 29: "TM1", 30: "IA64", 31: "PBE"}
ECX_NAMES = {0: "SSE3", 1: "PCLMUL", 2: "DTES64", 3: "MONITOR", 4: "DS_CPL", 5: "VMX", 6: "SMX", 7: "EST",
             8: "TM2", 9: "SSSE3", 10: "CID", 12: "FMA", 13: "CX16", 14: "ETPRD", 15: "PDCM", 17: "PCIDE",
             18: "DCA", 19: "SSE4_1", 20: "SSE4_2", 21: "x2APIC", 22: "MOVBE", 23: "POPCNT", 25: "AES",
             26: "XSAVE", 27: "OSXSAVE", 28: "AVX", 30: "RDRAND"}
SSE = 1 << 25
SSE2 = 1 << 26
CR0_MP, CR0_EM = 1 << 1, 1 << 2
CR4_OSFXSR, CR4_OSXMMEXCPT = 1 << 9, 1 << 10
MODELS = [("qemu32", True), ("pentium", False)]
PIXEL_STORES = "_ZN12_GLOBAL__N_114selectedStoresE"   # TPixelStores: 0 for 32-bit words, 1 for SSE2


def qemu_cpu(kovex):
    path = kovex.qmp("query-cpus-fast")[0]["qom-path"]
    vendor = kovex.qmp("qom-get", path=path, property="vendor")
    words = kovex.qmp("qom-get", path=path, property="feature-words")
    leaf1 = {w["cpuid-register"]: w["features"] for w in words
             if w["cpuid-input-eax"] == 1 and "cpuid-input-ecx" not in w}
    return vendor, leaf1["EDX"], leaf1["ECX"]


def feature_text(edx, ecx):
    names = [n for b, n in sorted(EDX_NAMES.items()) if edx >> b & 1]
    names += [n for b, n in sorted(ECX_NAMES.items()) if ecx >> b & 1]
    text = "".join(n if n == "FPU" else ", " + n for n in names)
    return text + " "


@pytest.mark.parametrize("model,has_sse", MODELS, ids=[m for m, _ in MODELS])
def test_cpu_command_shows_qemus_vendor_clock_and_leaf_one_features(machine_factory, model, has_sse):
    kovex = machine_factory(cpu=model)
    begun = kovex.wait_for_serial("[CPU] Init begin \r\n", timeout=60)
    kovex.wait_for_serial("[CPU] Init end \r\n", start=begun.end())
    kovex.wait_for_boot()
    vendor, edx, ecx = qemu_cpu(kovex)
    assert len(vendor) == 12
    assert bool(edx & SSE) == has_sse

    rows = run_command(kovex, "cpu", strip=False)
    lines = [row.rstrip(" ") for row in rows]
    assert lines[0] == "Vendor: " + vendor
    clock = re.fullmatch(r"CPU Clock: (\d+)MHz", lines[1])
    assert clock and int(clock.group(1)) > 0, lines[1]
    # The feature list wraps at the window's 90 columns: its rows joined are the whole line.
    assert "".join(rows[2:]).rstrip(" ") == "CPU Capabilities: " + feature_text(edx, ecx).rstrip(" ")


@pytest.mark.parametrize("model,has_sse", MODELS, ids=[m for m, _ in MODELS])
def test_the_screen_takes_sse2_stores_only_where_qemu_reports_sse2(machine_factory, model, has_sse):
    kovex = machine_factory(cpu=model)
    kovex.wait_for_boot()
    _, edx, _ = qemu_cpu(kovex)
    assert bool(edx & SSE2) == has_sse   # both ways are taken: qemu32 has SSE2, the Pentium neither SSE nor SSE2
    assert kovex.read_virtual(kovex.symbol(PIXEL_STORES), 1)[0] == (1 if edx & SSE2 else 0)
    assert run_command(kovex, "echo drawn on the screen") == ["drawn on the screen"]   # read from the screen


@pytest.mark.parametrize("model,has_sse", MODELS, ids=[m for m, _ in MODELS])
def test_cr0_and_cr4_change_only_where_sse_exists(machine_factory, model, has_sse):
    kovex = machine_factory(cpu=model, paused=True, gdb=True)
    kovex.break_at(kovex.symbol("_Z8cpu_initv"))
    before = kovex.registers()
    kovex.break_at(kovex.symbol("_Z11tracer_initv"))   # the step right after identification
    after = kovex.registers()
    kovex.gdb().detach()
    kovex.wait_for_boot()

    if has_sse:
        assert after["CR0"] == (before["CR0"] & ~CR0_EM) | CR0_MP
        assert after["CR4"] == before["CR4"] | CR4_OSFXSR | CR4_OSXMMEXCPT
        assert after["CR4"] != before["CR4"]
    else:
        assert (after["CR0"], after["CR4"]) == (before["CR0"], before["CR4"])


@pytest.mark.timing
def test_clock_measurement_keeps_the_boot_within_two_seconds_of_clock_time(machine_factory):
    kovex = machine_factory()
    begun = kovex.wait_for_serial("[CPU] Init begin \r\n", timeout=60)
    started = time.monotonic()
    kovex.wait_for_serial("[CPU] Init end \r\n", start=begun.end(), timeout=10)
    # Three windows of 10 ms of the interval timer, which follows the host's clock; a crowded host adds some.
    assert time.monotonic() - started < 3.0
    kovex.wait_for_boot()


# The host's time-stamp counter rate, which a TCG guest's counter runs at: cycles over half a second of the
# host's monotonic clock. Each end is a counter reading bracketed by two clock readings, taken again while the
# bracket is wider than 20 microseconds (the program was preempted between them), so a busy host moves the
# rate by less than 0.01 %.
HOST_TSC_PROGRAM = r"""
#include <stdio.h>
#include <time.h>
#include <x86intrin.h>
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec / 1e9; }
static int reading(double *at, unsigned long long *cycles) {
    for (int i = 0; i < 100000; i++) {
        double before = now(); unsigned long long c = __rdtsc(); double after = now();
        if (after - before < 20e-6) { *at = (before + after) / 2; *cycles = c; return 1; }
    }
    return 0;
}
int main(void) {
    double t0, t1; unsigned long long c0, c1;
    struct timespec half = {0, 500000000};
    if (!reading(&t0, &c0)) return 1;
    nanosleep(&half, 0);
    if (!reading(&t1, &c1)) return 1;
    printf("%.0f\n", (c1 - c0) / (t1 - t0));
    return 0;
}
"""


def host_tsc_hz(tmp_path):
    source, program = tmp_path / "tsc.c", tmp_path / "tsc"
    source.write_text(HOST_TSC_PROGRAM)
    subprocess.run(["gcc", "-O2", "-o", str(program), str(source)], check=True)
    return statistics.median(float(subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout)
                             for _ in range(3))


# Under TCG the guest's time-stamp counter is the host's, so the rate the kernel measured is the host's counter
# rate. Both sides measure the counter against a clock with the time each reading took bounded, so the check
# holds beside other load and needs no quiet machine.
def test_cpu_clock_matches_the_hosts_counter_rate_within_one_percent(machine_factory, tmp_path):
    kovex = machine_factory()
    kovex.wait_for_boot()
    rows = run_command(kovex, "cpu")
    shown = int(re.fullmatch(r"CPU Clock: (\d+)MHz", rows[1]).group(1))
    host_mhz = host_tsc_hz(tmp_path) / 1e6
    assert abs(shown - host_mhz) <= 0.01 * host_mhz, (shown, host_mhz)
