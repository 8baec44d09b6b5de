"""The checkout's pytest set-up: the compiled check modules' plugin, for a run without installation.

Installed (``pip install .`` or ``-e .``), the plugin comes through its ``pytest11`` entry point
under this same name, and this line then adds nothing.
"""

pytest_plugins = ["vintal_core.sim.pytest_plugin"]
