"""`make sanitize` reports a fault of our own code, and nothing else.

Each case runs a child interpreter with the run's sanitizer environment, its ASan and LSan
reports sent to a directory of its own (so the faults made on purpose here do not count
against the run).
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
KIT_TESTS = REPO / "tests" / "kit"
FAULT_EXIT = 86  # the exitcode tools/sanitize gives the sanitizers

pytestmark = pytest.mark.skipif(
    os.environ.get("VINTAL_SANITIZE") != "1", reason="runs only under make sanitize"
)


def _sanitized_env(reports: Path) -> dict[str, str]:
    env = dict(os.environ)
    # Later flags override earlier ones.
    env["ASAN_OPTIONS"] += f":log_path={reports}/asan"
    return env


def _reports(reports: Path) -> str:
    return "".join(path.read_text() for path in sorted(reports.iterdir()))


@pytest.mark.parametrize(
    ("call", "exit_code", "expected"),
    [
        # The interpreter's own allocations are suppressed, our module's are not.
        ("kit_probe.read_past_end_for_sanitizer_check(3)", 0, []),
        ("kit_probe.leak_for_sanitizer_check()", FAULT_EXIT,
         ["ERROR: LeakSanitizer: detected memory leaks", "Direct leak of 40 byte(s)", "kit_probe.cpp"]),
        ("kit_probe.read_past_end_for_sanitizer_check(4)", FAULT_EXIT,
         ["ERROR: AddressSanitizer: heap-buffer-overflow", "READ of size 4", "kit_probe.cpp"]),
        ("kit_probe.read_past_end_for_sanitizer_check(-2**61)", FAULT_EXIT,
         ["runtime error: pointer index expression", "kit_probe.cpp"]),
    ],
    ids=["clean", "leak", "heap-buffer-overflow", "pointer-overflow"],
)
def test_a_fault_in_our_module_is_reported(tmp_path: Path, call: str, exit_code: int, expected: list[str]) -> None:
    script = f"import sys; sys.path.insert(0, sys.argv[1]); import kit_probe; {call}"
    result = subprocess.run([sys.executable, "-c", script, str(KIT_TESTS)], env=_sanitized_env(tmp_path),
                            capture_output=True, text=True, timeout=120)
    # UBSan reports to stderr.
    reports = _reports(tmp_path) + result.stderr
    assert result.returncode == exit_code, reports
    if not expected:
        assert reports == ""
    for text in expected:
        assert text in reports


@pytest.mark.skipif(shutil.which("ghdl") is None, reason="ghdl not installed")
def test_ghdl_runs_clean_with_the_runtime_preloaded(tmp_path: Path) -> None:
    # Leak detection is for the interpreters: GHDL leaves memory to the exit, which would
    # otherwise fail every GHDL command the suite runs.
    (tmp_path / "hello.vhdl").write_text(
        "entity hello is end;\n"
        "architecture a of hello is begin\n"
        "  process begin report \"hello\"; wait; end process;\n"
        "end;\n"
    )
    env = _sanitized_env(tmp_path / "reports")
    (tmp_path / "reports").mkdir()
    for step in (["-a", "hello.vhdl"], ["-e", "hello"], ["-r", "hello"]):
        result = subprocess.run(["ghdl", *step], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
    assert "hello" in result.stderr + result.stdout
    assert _reports(tmp_path / "reports") == ""
