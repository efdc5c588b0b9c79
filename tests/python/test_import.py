import os
import subprocess
import sys

import quarlo_control


def test_module_imports_without_gil_requirement():
    assert quarlo_control.__name__ == "quarlo_control"
    assert quarlo_control.__doc__ == ""


def test_public_names_and_the_going_away_hook():
    assert quarlo_control.__all__ == ["ControlClient", "ControlServer", "Call", "ControlError",
                                      "is_transfer_final", "transfer_outcome"]
    assert callable(quarlo_control._mark_interpreter_going_away)
    assert "_mark_interpreter_going_away" not in quarlo_control.__all__
    assert quarlo_control._mark_interpreter_going_away.__module__ == "quarlo_control"


def test_one_import_registers_one_atexit_callback():
    code = (
        "import atexit\n"
        "before = atexit._ncallbacks()\n"
        "import quarlo_control\n"
        "print(atexit._ncallbacks() - before)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert (out.returncode, out.stdout.strip()) == (0, "1"), out.stderr
