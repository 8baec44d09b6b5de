"""Properties of the PSL flag operations over arbitrary simulators and flag lists."""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vintal_core.sim import simulation

DEFAULTS = {"nvc": ["--psl"], "ghdl": ["-fpsl"]}

# Reproducible in CI: the same examples on every run, nothing kept between runs.
reproducible = settings(derandomize=True, database=None, max_examples=100, deadline=None,
                        suppress_health_check=[HealthCheck.function_scoped_fixture])

simulators = st.one_of(st.sampled_from(["nvc", "ghdl", "verilator", "icarus", "NVC", ""]), st.text(),
                       st.none(), st.integers(), st.binary())
flag_items = st.one_of(st.sampled_from(["--psl", "-fpsl", "--std=08"]), st.text(), st.integers(), st.none(),
                       st.binary())


@reproducible
@given(simulator=simulators)
def test_defaults_are_a_fresh_list_for_any_simulator(simulator):
    flags = simulation._default_psl_analyse_flags(simulator)
    assert flags == DEFAULTS.get(simulator, [])
    flags.append("x")
    assert simulation._default_psl_analyse_flags(simulator) == DEFAULTS.get(simulator, [])


@pytest.mark.parametrize("no_psl", [None, "1", "0"])
@reproducible
@given(simulator=simulators, flags=st.one_of(st.none(), st.lists(flag_items, max_size=8)))
def test_merge_keeps_the_flags_and_adds_each_missing_default(monkeypatch, no_psl, simulator, flags):
    if no_psl is None:
        monkeypatch.delenv("QX_NO_PSL", raising=False)
    else:
        monkeypatch.setenv("QX_NO_PSL", no_psl)
    before = None if flags is None else list(flags)
    merged = simulation._merge_default_psl_analyse_flags(simulator, flags)
    given_flags = before or []
    added = [] if no_psl == "1" else [f for f in DEFAULTS.get(simulator, []) if f not in given_flags]
    assert merged == given_flags + added
    assert merged is not flags
    assert flags == before  # the caller's list is left as it was


@reproducible
@given(flags=st.one_of(st.integers(), st.floats(), st.booleans()))
def test_merge_rejects_flags_that_are_not_iterable(flags):
    with pytest.raises(TypeError):
        simulation._merge_default_psl_analyse_flags("nvc", flags)
