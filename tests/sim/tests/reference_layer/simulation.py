"""Sound PSL flag defaults in Python: the stand-in the fault table breaks one way at a time."""

import os

_PSL_FLAGS = {"nvc": ["--psl"], "ghdl": ["-fpsl"]}


def _default_psl_analyse_flags(simulator):
    return list(_PSL_FLAGS.get(simulator, []))


def _merge_default_psl_analyse_flags(simulator, flags):
    merged = list(flags or [])
    if os.environ.get("QX_NO_PSL") == "1":
        return merged
    for flag in _default_psl_analyse_flags(simulator):
        if flag not in merged:
            merged.append(flag)
    return merged
