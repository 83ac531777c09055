import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_isolated():
    """Runs a snippet in a fresh interpreter (process-wide state such as the device
    list is built once per process) and returns its standard output. The time limit
    only guards against a hang: a loaded machine may run a snippet many times slower."""

    def run(code: str) -> str:
        result = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert result.returncode == 0, result.stderr
        return result.stdout

    return run


@pytest.fixture
def run_scenario(run_isolated):
    """Runs a test module's prelude (formatted with `tests`, this folder, and any other
    fields given) followed by `body` in a fresh interpreter; the snippet must run to its
    end."""

    def run(prelude: str, body: str, **fields) -> None:
        code = prelude.format(tests=os.path.dirname(__file__), **fields) + body + "\nprint('ok')\n"
        assert run_isolated(code).strip().endswith("ok")

    return run
