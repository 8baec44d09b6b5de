"""What a compiled module must do while it loads, for bench/run.py's import rows."""

# Work that a module must do while it loads, whoever writes it: test_unisim_fallback_effect
# computes its two skip conditions with shutil.which at load (a search of PATH each) and makes
# and applies pytest's two skipif marks; its Python twin does the same. The C peer of that
# module does this work too, in Python, so that its row measures what the module adds to it
# (the row against the bare peer stays, without a goal, to show the whole wait).
LOAD_WORK = {
    "test_unisim_fallback_effect": """
import shutil, pytest
def nvc_check(): pass
def ghdl_check(): pass
pytest.mark.skipif(shutil.which("nvc") is None, reason="nvc not installed")(nvc_check)
pytest.mark.skipif(shutil.which("ghdl") is None, reason="ghdl not installed")(ghdl_check)
""",
}
