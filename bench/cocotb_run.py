"""One side-by-side measurement of a cocotb run on nvc: cocotb's own runner against the layer.

Run by bench/run.py under the Python of a cocotb environment (.venvs/cocotb-2.1), because
both sides must run in the same interpreter as a user's would: the runner is cocotb's, the
layer's `_run_cocotb` is asked from the process that has cocotb. Each round makes a fresh
build directory per side, analyses the design there with the command cocotb's runner uses,
and runs the same test module; the rounds alternate which side goes first. It writes the
times, in seconds, as JSON to the file named by its first argument:

    {"runner": {"whole": [...], "test": [...]}, "layer": {"whole": [...], "test": [...]}}

"whole" is analysis and run, "test" the run alone (`runner.test()` against `_run_cocotb`).
The simulators' output goes to this process's stdout and stderr, which bench/run.py shows only when it fails.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from cocotb_tools.runner import get_runner

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from vintal_core.sim.backends import nvc_backend  # noqa: E402

ADDER = """\
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;

entity adder is
  port (a, b : in unsigned(7 downto 0); sum : out unsigned(8 downto 0));
end entity;

architecture rtl of adder is
begin
  sum <= resize(a, 9) + resize(b, 9);
end architecture;
"""

TESTS = """\
import cocotb
from cocotb.triggers import Timer


@cocotb.test()
async def adds(dut):
    for a, b in [(3, 4), (200, 100), (255, 255)]:
        dut.a.value = a
        dut.b.value = b
        await Timer(1, "ns")
        assert int(dut.sum.value) == a + b
"""


def main() -> int:
    out, rounds = Path(sys.argv[1]), int(sys.argv[2])
    times: dict[str, dict[str, list[float]]] = {side: {"whole": [], "test": []} for side in ("runner", "layer")}
    with tempfile.TemporaryDirectory(prefix="bench-cocotb-") as scratch_dir:
        scratch = Path(scratch_dir)
        (scratch / "adder.vhd").write_text(ADDER)
        (scratch / "test_bench_adder.py").write_text(TESTS)
        # The test module is found from sys.path by the runner and from the working directory
        # by the layer.
        sys.path.insert(0, str(scratch))
        os.chdir(scratch)
        made = iter(range(10**6))
        preserve_case = get_runner("nvc")._preserve_case

        def runner_side(record: bool) -> None:
            build = scratch / f"runner-{next(made)}"
            runner = get_runner("nvc")
            start = time.perf_counter()
            runner.build(sources=[scratch / "adder.vhd"], hdl_toplevel="adder", build_dir=build, always=True)
            tested = time.perf_counter()
            runner.test(hdl_toplevel="adder", test_module="test_bench_adder", build_dir=build)
            end = time.perf_counter()
            if record:
                times["runner"]["whole"].append(end - start)
                times["runner"]["test"].append(end - tested)

        def layer_side(record: bool) -> None:
            build = scratch / f"layer-{next(made)}"
            build.mkdir()
            start = time.perf_counter()
            # The analysis of cocotb's runner, the same command on the same design.
            subprocess.run(["nvc", "--work=top", "-L", str(build), "-a", str(scratch / "adder.vhd"),
                            *preserve_case], cwd=build, check=True)
            tested = time.perf_counter()
            result = nvc_backend.NVCBackend()._run_cocotb("adder", "test_bench_adder", build, "top", None, "vhdl", {})
            end = time.perf_counter()
            assert result == {"returncode": 0, "tests": 1, "passed": 1, "failed": 0, "skipped": 0}, result
            if record:
                times["layer"]["whole"].append(end - start)
                times["layer"]["test"].append(end - tested)

        # Each side once before the clock counts: what either imports or asks once per process.
        runner_side(False)
        layer_side(False)
        for index in range(rounds):
            sides = (runner_side, layer_side) if index % 2 == 0 else (layer_side, runner_side)
            for side in sides:
                side(True)
    out.write_text(json.dumps(times))
    return 0


if __name__ == "__main__":
    sys.exit(main())
