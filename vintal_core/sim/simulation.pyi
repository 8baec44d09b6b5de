# The simulation layer's analyse step and its default analyse flags.
import os
import subprocess as subprocess
from collections.abc import Iterable

def _default_psl_analyse_flags(simulator: str) -> list[str]: ...
def _merge_default_psl_analyse_flags(simulator: str, flags: Iterable[str] | None) -> list[str]: ...
# Returns the library's directory, BUILD_DIR/WORK_LIBRARY, absolute.
def analyse(
    simulator: str,
    sources: Iterable[str | bytes | os.PathLike[str] | os.PathLike[bytes]],
    build_dir: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    *,
    work_library: str = "work",
    standard: str = "2008",
    flags: Iterable[str] | None = None,
) -> str: ...
