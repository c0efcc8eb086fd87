"""The demo runs end to end in a fresh interpreter and its transcript shows
every command's reply, the refused offset, the stream and the Maneuver."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

DEMO = Path(__file__).resolve().parents[3] / "demo" / "demo.py"


@pytest.fixture(scope="module")
def demo(module_dir):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(module_dir), env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    return subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, timeout=120, env=env)


def test_exits_cleanly(demo):
    assert (demo.returncode, demo.stderr) == (0, ""), demo.stdout
    assert demo.stdout.splitlines()[-1] == "demo finished"


@pytest.mark.parametrize("line", [
    r"SetOpsMode +-> operational mode INSTRUMENT_1",
    r"SetTrackingMode +-> tracking mode SKY",
    r"SetAsterism +-> asterism of 6 stars preset \(PRESET_WITH_LPC\), 6 move",
    r"SetActive +-> unit 6: left out",
    r"EnablePositionStream +-> unit 2: position stream enabled",
    r"SetJlmOffsetPos +-> refused: LgsException desc='unit 2: JLM offset refused while the position stream "
    r"is enabled' code=1",
    r"SetJlmOffsetPos +-> unit 1: JLM offset now \(\+7\.5 urad, -4\.0 urad\)",
    r"SetFsmOffsetPos +-> unit 1: FSM offset now \(-1\.0 urad, \+0\.5 urad\)",
    r"SetJlmIgnore +-> unit 3: JLM position stream ignored, JLM centred",
    r"SetJlmParkPos +-> unit 3: JLM parked at HOMEPOS",
    r"SetLaserDetuning +-> unit 4: laser detuned",
    r"SetFocusOffset +-> unit 5: focus offset now \+25\.0 m",
    r"SetOpsState +-> unit 1: operational state PROPAGATE",
    r"commands called: 12 of 12, replies 15, refused 1",
    r"system: tracking mode SKY, operational mode INSTRUMENT_1",
    r"  unit 2: active=True  stream=True  jlm=\(\+0\.0 urad, \+0\.0 urad\)",
    r"received 5 of 5 LgsPositions samples asynchronously",
    r"Maneuver received: counter_act=42 status=True maneuver_in_progress=False",
])
def test_transcript_line(demo, line):
    assert any(re.match(line, text) for text in demo.stdout.splitlines()), demo.stdout


def test_stream_samples_arrive_in_publish_order(demo):
    stamps = [int(m.group(1)) for m in re.finditer(r"^  t0\+(\d+) ms: star 1", demo.stdout, re.M)]
    assert stamps == [0, 1, 2, 3, 4]
