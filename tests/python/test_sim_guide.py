"""The user guide's example application test runs, in both modes, on nothing but the installed
package: a fresh folder with the guide's pytest settings and test file, no conftest."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def guide_blocks():
    """The guide's pytest settings (the toml block) and the example test file that follows them."""
    text = README.read_text(encoding="utf-8")
    section = text[text.index("### Testing an application without a server"):]
    settings = re.search(r"```toml\n(.*?)```", section, re.S).group(1)
    marker = section.index("<!-- guide-example")
    example = re.search(r"```python\n(.*?)```", section[marker:], re.S).group(1)
    return settings, example


@pytest.mark.parametrize("asyncio_mode", ["auto", "strict"])
def test_the_guide_example_passes_in_both_modes(tmp_path, asyncio_mode):
    settings, example = guide_blocks()
    if asyncio_mode == "strict":  # as the guide says: the same tests, marked
        settings = settings.replace('asyncio_mode = "auto"', 'asyncio_mode = "strict"')
        example += "\n\npytestmark = pytest.mark.asyncio\n"
    assert f'asyncio_mode = "{asyncio_mode}"' in settings
    (tmp_path / "pyproject.toml").write_text(settings)
    (tmp_path / "test_ivr.py").write_text(example)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTEST_ADDOPTS", "PYTEST_PLUGINS")}
    run = subprocess.run([sys.executable, "-X", "dev", "-m", "pytest", "-v", "-p", "no:cacheprovider",
                          "-W", "error::ResourceWarning", "test_ivr.py"],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    out = run.stdout + run.stderr
    assert run.returncode == 0, out
    assert "DeprecationWarning" not in out, out  # the settings as written leave nothing to warn about
    assert f"mode=Mode.{asyncio_mode.upper()}" in out
    tests = re.findall(r"^async def (test_\w+)", example, re.M)
    assert len(tests) >= 3
    for name in tests:
        for mode in ("outbound", "per_call"):
            assert re.search(rf"test_ivr.py::{name}\[{mode}\] PASSED", out), (name, mode, out)
    assert f"{2 * len(tests)} passed" in out, out
