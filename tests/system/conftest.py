# tests/system/conftest.py
# Fixtures for the system tests: machine_factory starts Kovex machines and stops every one at teardown; kovex is
# one default machine that has booted. A failed test keeps each machine's screen (PNG), COM1 log and QEMU's stderr
# under build/test-artifacts/<test>/ (emptied at the start of each run).
import os
import re
import shutil
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from kernel_build import BUILD_DIR  # noqa: E402
from qemu_machine import Kovex  # noqa: E402

ARTIFACT_DIR = BUILD_DIR / "test-artifacts"
DEFAULT_TEST_TIMEOUT = 300   # seconds, with pytest-timeout installed: a last guard behind the harness's own waits


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "timing: compares guest time with host time; run with no other machine beside it, since a "
        "host that starves the emulator makes the guest miss timer ticks")
    # Once per run, in the controlling process; a second run of the same suite (the timing tests, run alone
    # after the rest) keeps what the first one saved.
    if not hasattr(config, "workerinput") and not os.environ.get("KOVEX_KEEP_ARTIFACTS"):
        shutil.rmtree(ARTIFACT_DIR, ignore_errors=True)


def pytest_collection_modifyitems(config, items):
    if not config.pluginmanager.hasplugin("timeout"):
        return
    for item in items:
        if item.get_closest_marker("timeout") is None:
            item.add_marker(pytest.mark.timeout(DEFAULT_TEST_TIMEOUT))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, f"kovex_report_{report.when}", report)


def _failed(node):
    return any(getattr(getattr(node, f"kovex_report_{when}", None), "failed", False) for when in ("setup", "call"))


def _artifact_dir(nodeid):
    return ARTIFACT_DIR / re.sub(r"[^A-Za-z0-9_.-]+", "_", nodeid).strip("_")


@pytest.fixture
def machine_factory(request, tmp_path):
    machines = []

    def make(**options):
        machine = Kovex(tmp_path / f"machine{len(machines)}", **options)
        machines.append(machine)
        machine.start()
        return machine

    yield make

    if _failed(request.node):
        target = _artifact_dir(request.node.nodeid)
        for index, machine in enumerate(machines):
            try:
                machine.save_artifacts(target, prefix=f"machine{index}")
            except Exception as error:   # evidence is best effort; the test's own failure is what counts
                print(f"could not keep artifacts of machine{index}: {error}", file=sys.stderr)
    for machine in machines:
        machine.stop()


@pytest.fixture
def kovex(machine_factory):
    machine = machine_factory()
    machine.wait_for_boot()
    return machine
