"""The compiled check suite gives the same per-check outcomes under pytest -n 4 as serially."""

import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CHECKS = "vintal_core/sim/tests"


def outcomes(junit: Path, *options: str) -> dict[str, str]:
    completed = subprocess.run(
        [sys.executable, "-m", "pytest", CHECKS, "-p", "no:cacheprovider", "-q", f"--junitxml={junit}", *options],
        cwd=ROOT, capture_output=True, text=True, timeout=600,
    )
    assert completed.returncode in (0, 1), completed.stdout + completed.stderr
    results = {}
    for case in ET.parse(junit).getroot().iter("testcase"):
        verdicts = [child.tag for child in case if child.tag in ("failure", "error", "skipped")]
        results[f"{case.get('classname')}::{case.get('name')}"] = verdicts[0] if verdicts else "passed"
    return results


def test_parallel_run_matches_serial_run(tmp_path):
    serial = outcomes(tmp_path / "serial.xml")
    parallel = outcomes(tmp_path / "parallel.xml", "-n", "4")
    assert "passed" in serial.values()  # not two empty runs
    assert parallel == serial
