import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_isolated():
    """Runs a snippet in a fresh interpreter (process-wide state such as the device
    list is built once per process) and returns its standard output."""

    def run(code: str) -> str:
        result = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert result.returncode == 0, result.stderr
        return result.stdout

    return run
