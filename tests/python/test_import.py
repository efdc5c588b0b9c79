import ast
import importlib.metadata
import inspect
import os
import pathlib
import subprocess
import sys

import pytest

import quarlo_control

STUB = pathlib.Path(__file__).resolve().parents[2] / "src" / "python" / "quarlo_control.pyi"


def test_module_imports_without_gil_requirement():
    assert quarlo_control.__name__ == "quarlo_control"


def test_the_module_says_what_it_is_and_its_version():
    assert quarlo_control.__doc__ == ast.get_docstring(ast.parse(STUB.read_text(encoding="utf-8")))
    assert quarlo_control.__version__ == importlib.metadata.version("quarlo-control")


def test_public_names_and_the_going_away_hook():
    # The first eight as they were documented first, the later additions after them.
    assert quarlo_control.__all__ == ["ControlClient", "ControlServer", "Call", "ControlError",
                                      "is_transfer_final", "transfer_outcome", "CallSync", "ClientSync",
                                      "ReplyTimeoutError", "ControlConnectionError", "UpgradeRefusedError",
                                      "enable_logging", "disable_logging"]
    assert callable(quarlo_control._mark_interpreter_going_away)
    assert "_mark_interpreter_going_away" not in quarlo_control.__all__
    assert quarlo_control._mark_interpreter_going_away.__module__ == "quarlo_control"


def test_the_module_shows_its_api_and_no_test_hook():
    private = [name for name in dir(quarlo_control)
               if name.startswith("_") and not (name.startswith("__") and name.endswith("__"))]
    assert private == ["_mark_interpreter_going_away"]


def test_the_test_hooks_live_in_a_private_module_of_the_same_object():
    from testhooks import hooks
    assert hooks.__name__ == "_quarlo_control_testing" and hooks.__file__ == quarlo_control.__file__
    assert hooks._sleep_demo.__module__ == "_quarlo_control_testing"
    assert "_quarlo_control_testing" not in quarlo_control.__all__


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


def stub_docstrings() -> dict[str, str]:
    """The docstring the stub gives each function, class and member the module has at run time,
    by qualified name (of overloads, the first one's). A class's takes in its __new__'s: at run
    time the constructor is described by the class."""
    found: dict[str, str] = {}

    def walk(body: list[ast.stmt], owner: object, prefix: str) -> None:
        for node in body:
            if not isinstance(node, (ast.FunctionDef, ast.ClassDef)) or not hasattr(owner, node.name):
                continue
            name = prefix + node.name
            doc = ast.get_docstring(node)
            if doc and name not in found:
                found[name] = doc
            if isinstance(node, ast.ClassDef):
                walk(node.body, getattr(owner, node.name), name + ".")
                if f"{name}.__new__" in found:
                    found[name] += "\n\n" + found.pop(f"{name}.__new__")

    walk(ast.parse(STUB.read_text(encoding="utf-8")).body, quarlo_control, "")
    return found


STUB_DOCS = stub_docstrings()


@pytest.mark.parametrize("name", list(STUB_DOCS))
def test_help_says_what_the_stub_says(name):
    # help() and the API reference (made from the stub) tell the same, wrapped as each likes.
    owner, _, attr = name.rpartition(".")
    where = quarlo_control
    for part in filter(None, owner.split(".")):
        where = getattr(where, part)
    obj = vars(where)[attr] if isinstance(where, type) else getattr(where, attr)
    text = inspect.cleandoc(obj.__doc__ or "")
    assert text.split() == STUB_DOCS[name].split()


def test_every_public_name_and_method_is_documented():
    names = list(quarlo_control.__all__)
    members = [f"{cls}.{m}" for cls in names if isinstance(getattr(quarlo_control, cls), type)
               for m in vars(getattr(quarlo_control, cls)) if not m.startswith("_")]
    assert not [n for n in names + members if n not in STUB_DOCS]
