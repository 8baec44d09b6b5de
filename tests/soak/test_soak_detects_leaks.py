"""The soak's own proof: its machinery flags a reference leaked per call and passes a sound call."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

SOAK = Path(__file__).resolve().with_name("soak.py")
sys.path.insert(0, str(SOAK.parent))

from soak import Growth  # noqa: E402


def soak(*workloads: str, calls: int) -> dict[str, dict]:
    # A fresh interpreter, as `make soak` runs it: the baseline is the driver's, not pytest's.
    argv = [sys.executable, str(SOAK), "--calls", str(calls), "--json"]
    for name in workloads:
        argv += ["--only", name]
    completed = subprocess.run(argv, capture_output=True, text=True, timeout=300)
    assert completed.returncode in (0, 1), completed.stderr
    return {result["name"]: result for result in json.loads(completed.stdout)}


# Under ASan the interpreter allocates with malloc (no block count) and the quarantine grows
# the resident set: memory figures say nothing there.
@pytest.mark.skipif(os.environ.get("VINTAL_SANITIZE") == "1", reason="memory figures mean nothing under ASan")
def test_one_leaked_reference_per_call_is_reported_and_its_sound_sibling_is_flat():
    results = soak("kit probe leak_a_reference", "kit probe hold (control)", calls=3000)
    leak, control = results["kit probe leak_a_reference"], results["kit probe hold (control)"]
    # One stranded object per call: the blocks grow by about one per call, in every segment.
    steps = [after - before for before, after in zip(leak["blocks"], leak["blocks"][1:])]
    assert all(step >= 600 * 0.9 for step in steps), steps
    assert not leak["flat"] and leak["blocks_percent_per_1000"] >= 0.5
    assert control["flat"], control


@pytest.mark.parametrize(
    "blocks, flat",
    [
        ([100_000, 100_000, 100_000, 100_000, 100_000, 100_000], True),
        # One step in one segment (a cache filled late) is not a leak.
        ([100_000, 100_000, 103_000, 103_000, 103_000, 103_000], True),
        # The same growth in every segment is.
        ([100_000, 100_600, 101_200, 101_800, 102_400, 103_000], False),
    ],
)
def test_growth_is_the_median_segment_step(blocks, flat):
    growth = Growth("case", calls=1000, blocks=blocks, rss=[2**25] * 6)
    assert growth.flat(0.5) is flat
