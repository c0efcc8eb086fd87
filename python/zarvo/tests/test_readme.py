"""The README's code runs as it stands there: copied out of README.md and run
in a fresh interpreter, the quick start exits 0 with nothing on standard error
and prints the reply, the two refusals and the streamed samples, and every
example of "Using the API" exits 0 with nothing on standard error."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[3] / "README.md"


def section(title):
    text = README.read_text(encoding="utf-8")
    found = re.search(rf"^## {title}\n(.*?)(?=^## )", text, re.M | re.S)
    assert found, f"README.md has no '{title}' section"
    return found.group(1)


def quick_start_section():
    return section("Quick start")


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```$", text, re.M | re.S)


def quick_start_script():
    """The first python code block under the "Quick start" heading."""
    blocks = python_blocks(quick_start_section())
    assert blocks, "the Quick start section has no ```python block"
    return blocks[0]


def shown_output():
    """The indented lines after "It prints:" in the same section."""
    shown = re.search(r"^It prints:\n\n((?:    .*\n)+)", quick_start_section(), re.M)
    assert shown, "the Quick start section does not show what the script prints"
    return [line[4:] for line in shown.group(1).splitlines()]


def run_as_printed(code, module_dir, folder):
    script = folder / "example.py"
    script.write_text(code, encoding="utf-8")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(module_dir), env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    # Run from an empty folder, as a user's own script would be.
    return subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120, env=env,
                          cwd=folder)


@pytest.fixture(scope="module")
def quick_start(module_dir, tmp_path_factory):
    return run_as_printed(quick_start_script(), module_dir, tmp_path_factory.mktemp("readme"))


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


API_EXAMPLES = python_blocks(section("Using the API"))


def test_using_the_api_has_examples():
    assert API_EXAMPLES, "the 'Using the API' section has no ```python block"


@pytest.mark.parametrize("code", API_EXAMPLES, ids=lambda code: code.splitlines()[-1][:40])
def test_api_example_runs_as_printed(code, module_dir, tmp_path):
    result = run_as_printed(code, module_dir, tmp_path)
    assert (result.returncode, result.stderr) == (0, ""), result.stdout
