"""The README's demo (the IVR example against the simulator) runs to its summary without error."""

import os
import subprocess
import sys

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")


def test_demo_runs_both_modes_without_errors():
    out = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "demo.py"), "--calls", "3"],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "=== summary: 6 calls handled" in out.stdout
    assert ", 0 errors ===" in out.stdout
