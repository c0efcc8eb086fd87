"""The README's quick start runs as it stands there: copied out of README.md
and run in a fresh interpreter, it exits 0 with nothing on standard error and
prints the reply, the two refusals and the streamed samples."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[3] / "README.md"


def quick_start_section():
    text = README.read_text(encoding="utf-8")
    section = re.search(r"^## Quick start\n(.*?)(?=^## )", text, re.M | re.S)
    assert section, "README.md has no 'Quick start' section"
    return section.group(1)


def quick_start_script():
    """The first python code block under the "Quick start" heading."""
    block = re.search(r"^```python\n(.*?)^```$", quick_start_section(), re.M | re.S)
    assert block, "the Quick start section has no ```python block"
    return block.group(1)


def shown_output():
    """The indented lines after "It prints:" in the same section."""
    shown = re.search(r"^It prints:\n\n((?:    .*\n)+)", quick_start_section(), re.M)
    assert shown, "the Quick start section does not show what the script prints"
    return [line[4:] for line in shown.group(1).splitlines()]


@pytest.fixture(scope="module")
def quick_start(module_dir, tmp_path_factory):
    script = tmp_path_factory.mktemp("readme") / "quickstart.py"
    script.write_text(quick_start_script(), encoding="utf-8")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(module_dir), env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    # Run from an empty folder, as a user's own script would be.
    return subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120, env=env,
                          cwd=script.parent)


def test_exits_cleanly(quick_start):
    assert (quick_start.returncode, quick_start.stderr) == (0, ""), quick_start.stdout
    assert quick_start.stdout.splitlines()[-1] == "done"


def test_prints_the_reply_the_refusals_and_the_samples_in_order(quick_start):
    assert quick_start.stdout.splitlines() == [
        "reply: tracking mode SKY",
        "refused: LgsException unit 2: position stream enabled code 3",
        "refused: ExceptionErr unit 2: focus stage parked code 4",
        "sample stamped 1.0 BLIND_PRESET",
        "sample stamped 2.0 BLIND_PRESET",
        "done",
    ]


def test_readme_shows_what_it_prints(quick_start):
    assert shown_output() == quick_start.stdout.splitlines()
