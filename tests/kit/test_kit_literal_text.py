"""`c.literal` keeps a str per literal and finds it again by the literal's address alone, which
is sound only for text fixed for the life of the module: the compiler must refuse the rest."""

import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# The body of a kit function `(const kit::call& c)`, and whether it must compile.
CASES = [
    ('return c.literal("name");', True),
    ("static constexpr char name[] = \"name\"; return c.literal(name);", True),
    ('return c.kw("raising") = false, kit::none();', True),
    ('std::string name = "name"; return c.literal(name.c_str());', False),
    ('static char name[] = "name"; return c.literal(name);', False),
    ('const char* name = "name"; return c.literal(name);', False),
    ('char name[] = "name"; return c.kw(name) = false, kit::none();', False),
]


@pytest.mark.parametrize(("body", "compiles"), CASES)
def test_only_text_fixed_at_compile_time_is_a_literal(tmp_path: Path, body: str, compiles: bool) -> None:
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("g++ not found")
    source = tmp_path / "probe.cpp"
    source.write_text('#include "kit.hpp"\n#include <string>\n'
                      f"kit::object probe(const kit::call& c) {{ {body} }}\n")
    result = subprocess.run(
        [compiler, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror", "-DPy_LIMITED_API=0x030A0000",
         f"-I{ROOT / 'kit'}", f"-I{sysconfig.get_paths()['include']}", str(source)],
        capture_output=True, text=True, check=False)
    assert (result.returncode == 0) is compiles, result.stderr
    if not compiles:
        # Refused for the text itself, not for some other fault of the fragment.
        assert "constant expression" in result.stderr, result.stderr
