#!/usr/bin/env python3
"""Walk through the LGS interface on the in-process transport.

A Python simulator of the six laser guide star units serves the twelve
commands; a synchronous client calls each of them and prints the replies,
including one offset that the simulator refuses with LgsException. Then a
stream of LgsPositions samples is published and received by an asynchronous
subscription, and one Maneuver sample is published and read back.

Run with the built modules importable, e.g. `scripts/run_demo.sh`, or
    PYTHONPATH=build/python .venv/bin/python demo/demo.py
"""
import datetime
import math
import sys
import threading
import time

import pykelcpp
import ModQuenbirodal
import ModTulmeraxstroke
import ModVarnu
import ModZarvo

Z = ModZarvo.Zarvo
C = Z.Commands
AltAz = ModQuenbirodal.Quenbirodal.AltAz
Maneuver = ModTulmeraxstroke.Tulmerax.Rous.Maneuver
ExceptionErr = ModVarnu.Varnu.ExceptionErr

HOST = "inproc://lgs-demo"
SERVICE = "lgs"
POSITIONS_TOPIC = "inproc://lgs-demo/positions"
MANEUVER_TOPIC = "inproc://lgs-demo/maneuver"
UNITS = range(1, 7)
WAIT = datetime.timedelta(seconds=10)  # bound of waits that end early when all is well

# Error codes of the simulator.
POSITION_STREAM_ENABLED = 1  # LgsException: offset refused while the stream drives the unit
NO_SUCH_UNIT = 2             # ExceptionErr: unit number outside 1 to 6


def altaz(kel, alt, az):
    point = AltAz.staticCreateDataEntity(kel)
    point.setAlt(alt)
    point.setAz(az)
    return point


def urad(radians):
    return f"{radians * 1e6:+.1f} urad"


class LgsUnit:
    """State of one laser unit as the simulator keeps it."""

    def __init__(self, number):
        self.number = number
        self.active = True
        self.position_stream = False
        self.jlm_offset = [0.0, 0.0]  # alt, az in radians, cumulative
        self.fsm_offset = [0.0, 0.0]
        self.focus_offset = 0.0       # metres, cumulative
        self.ops_state = Z.LgsOperationalState.IDLE
        self.detuned = False
        self.jlm_ignore = False
        self.jlm_park_pos = Z.LgsJlmParkPos.CENTER

    def row(self):
        return (f"  unit {self.number}: active={self.active!s:5} stream={self.position_stream!s:5} "
                f"jlm=({urad(self.jlm_offset[0])}, {urad(self.jlm_offset[1])}) "
                f"fsm=({urad(self.fsm_offset[0])}, {urad(self.fsm_offset[1])}) "
                f"focus={self.focus_offset:+.1f} m state={self.ops_state.name} "
                f"detuned={self.detuned} jlm_ignore={self.jlm_ignore} park={self.jlm_park_pos.name}")


class LgsSimulator:
    """Serves the twelve commands for six units. Methods run on middleware
    threads; one lock keeps each command's read-modify-write whole."""

    def __init__(self):
        self.units = {n: LgsUnit(n) for n in UNITS}
        self.tracking_mode = Z.LgsTrackingMode.NONE
        self.ops_mode = Z.LgsOperationalMode.STANDALONE
        self.asterism = None
        self._lock = threading.Lock()

    def _unit(self, args):
        number = args.getUnit()
        if number not in self.units:
            raise ExceptionErr(f"no laser unit {number}; units are 1 to 6", NO_SUCH_UNIT)
        return self.units[number]

    def SetAsterism(self, positions):
        stars = [(p.getAlt(), p.getAz()) for p in positions.getLgs_position()]
        apply = list(positions.getApply_new_position())
        with self._lock:
            self.asterism = (stars, apply, positions.getPreset_with_lpc())
        moved = sum(1 for flag in apply if flag)
        return f"asterism of {len(stars)} stars preset ({positions.getPreset_with_lpc().name}), {moved} move"

    def SetTrackingMode(self, mode):
        with self._lock:
            self.tracking_mode = mode
        return f"tracking mode {mode.name}"

    def SetOpsMode(self, mode):
        with self._lock:
            self.ops_mode = mode
        return f"operational mode {mode.name}"

    def EnablePositionStream(self, args):
        with self._lock:
            unit = self._unit(args)
            unit.position_stream = args.getEnabled()
        return f"unit {unit.number}: position stream {'enabled' if unit.position_stream else 'disabled'}"

    def SetActive(self, args):
        with self._lock:
            unit = self._unit(args)
            unit.active = args.getActive()
        return f"unit {unit.number}: {'in use' if unit.active else 'left out'}"

    def SetJlmIgnore(self, args):
        with self._lock:
            unit = self._unit(args)
            unit.jlm_ignore = args.getIgnore()
        what = "ignored, JLM centred" if unit.jlm_ignore else "applied"
        return f"unit {unit.number}: JLM position stream {what}"

    def SetJlmParkPos(self, args):
        with self._lock:
            unit = self._unit(args)
            unit.jlm_park_pos = args.getPark_pos()
        return f"unit {unit.number}: JLM parked at {unit.jlm_park_pos.name}"

    def _offset(self, args, axes):
        delta = args.getOffset()
        with self._lock:
            unit = self._unit(args)
            if unit.position_stream:
                raise Z.LgsException(f"unit {unit.number}: {axes} offset refused while the position stream "
                                     f"is enabled", POSITION_STREAM_ENABLED)
            total = unit.jlm_offset if axes == "JLM" else unit.fsm_offset
            total[0] += delta.getAlt()
            total[1] += delta.getAz()
        return f"unit {unit.number}: {axes} offset now ({urad(total[0])}, {urad(total[1])})"

    def SetJlmOffsetPos(self, args):
        return self._offset(args, "JLM")

    def SetFsmOffsetPos(self, args):
        return self._offset(args, "FSM")

    def SetLaserDetuning(self, args):
        with self._lock:
            unit = self._unit(args)
            unit.detuned = args.getDetuned()
        return f"unit {unit.number}: laser {'detuned' if unit.detuned else 'tuned'}"

    def SetFocusOffset(self, args):
        with self._lock:
            unit = self._unit(args)
            unit.focus_offset += args.getOffset()
        return f"unit {unit.number}: focus offset now {unit.focus_offset:+.1f} m"

    def SetOpsState(self, args):
        with self._lock:
            unit = self._unit(args)
            unit.ops_state = args.getOperational_state()
        return f"unit {unit.number}: operational state {unit.ops_state.name}"


def unit_args(cls, kel, unit, setter, value):
    args = cls.staticCreateDataEntity(kel)
    args.setUnit(unit)
    getattr(args, setter)(value)
    return args


def asterism(kel, radius, turn):
    """Six guide stars evenly on a circle of `radius` radians, turned by `turn`."""
    positions = Z.LgsPositions.staticCreateDataEntity(kel)
    angles = [turn + 2 * math.pi * i / 6 for i in range(6)]
    positions.setLgs_position([altaz(kel, radius * math.sin(a), radius * math.cos(a)) for a in angles])
    positions.setApply_new_position(pykelcpp.SharedVectorBool([True] * 6))
    positions.setPreset_with_lpc(Z.LgsPresetWithLpcMode.PRESET_WITH_LPC)
    return positions


def command_session(factory, kel, simulator):
    print("== commands")
    client = C.CommandsSync.staticGetClient(factory, f"{HOST}/{SERVICE}", pykelcpp.RrQosList(), {})
    if client is None:
        raise RuntimeError(f"no client for {HOST}/{SERVICE}")
    steps = [
        ("SetOpsMode", Z.LgsOperationalMode.INSTRUMENT_1),
        ("SetTrackingMode", Z.LgsTrackingMode.SKY),
        ("SetAsterism", asterism(kel, 1.0e-3, 0.0)),
        ("SetActive", unit_args(Z.SetActiveArgs, kel, 6, "setActive", False)),
        ("SetOpsState", unit_args(Z.SetOpsStateArgs, kel, 1, "setOperational_state",
                                  Z.LgsOperationalState.READY)),
        ("EnablePositionStream", unit_args(Z.EnablePositionStreamArgs, kel, 2, "setEnabled", True)),
        ("SetJlmOffsetPos", unit_args(Z.SetOffsetPosArgs, kel, 2, "setOffset", altaz(kel, 5e-6, -5e-6))),
        ("SetJlmOffsetPos", unit_args(Z.SetOffsetPosArgs, kel, 1, "setOffset", altaz(kel, 5e-6, -5e-6))),
        ("SetJlmOffsetPos", unit_args(Z.SetOffsetPosArgs, kel, 1, "setOffset", altaz(kel, 2.5e-6, 1e-6))),
        ("SetFsmOffsetPos", unit_args(Z.SetOffsetPosArgs, kel, 1, "setOffset", altaz(kel, -1e-6, 0.5e-6))),
        ("SetJlmIgnore", unit_args(Z.SetJlmIgnoreArgs, kel, 3, "setIgnore", True)),
        ("SetJlmParkPos", unit_args(Z.SetJlmParkPosArgs, kel, 3, "setPark_pos", Z.LgsJlmParkPos.HOMEPOS)),
        ("SetLaserDetuning", unit_args(Z.SetLaserDetuningArgs, kel, 4, "setDetuned", True)),
        ("SetFocusOffset", unit_args(Z.SetFocusOffsetArgs, kel, 5, "setOffset", 12.5)),
        ("SetFocusOffset", unit_args(Z.SetFocusOffsetArgs, kel, 5, "setOffset", 12.5)),
        ("SetOpsState", unit_args(Z.SetOpsStateArgs, kel, 1, "setOperational_state",
                                  Z.LgsOperationalState.PROPAGATE)),
    ]
    refused = 0
    try:
        for command, argument in steps:
            try:
                print(f"{command:21} -> {getattr(client, command)(argument)}")
            except Z.LgsException as error:
                refused += 1
                print(f"{command:21} -> refused: LgsException desc={error.getDesc()!r} code={error.getCode()}")
    finally:
        client.close()
    called = {command for command, _ in steps}
    print(f"commands called: {len(called)} of 12, replies {len(steps) - refused}, refused {refused}")
    print(f"system: tracking mode {simulator.tracking_mode.name}, "
          f"operational mode {simulator.ops_mode.name}")
    for unit in simulator.units.values():
        print(unit.row())
    return called, refused


def position_stream(factory, kel, samples=5):
    print("== LgsPositions stream")
    lp = Z.LgsPositions
    subscriber = lp.staticGetSubscriber(factory, POSITIONS_TOPIC, pykelcpp.PsQosList(), {})
    publisher = lp.staticGetPublisher(factory, POSITIONS_TOPIC, pykelcpp.PsQosList(), {})
    received, done = [], threading.Event()

    def on_positions(_subscriber, event):
        # The event is valid only during the call; the entity may be kept.
        received.append((event.getSourceTimestamp(), event.getData()))
        if len(received) == samples:
            done.set()

    subscription = lp.staticSubscribeAsync(subscriber, lp.staticGetDataEventFilter(), on_positions)
    try:
        start = time.time()
        for k in range(samples):
            # One sample per millisecond of source time: a slice of the 1 kHz stream.
            publisher.publishWithTimestamp(start + 0.001 * k, asterism(kel, 1.0e-3, 0.1 * k), WAIT)
        complete = done.wait(WAIT.total_seconds())
    finally:
        subscription.cancel()
        publisher.close()
        subscriber.close()
    for stamp, data in received:
        first = data.getLgs_position()[0]
        print(f"  t0+{(stamp - start) * 1e3:.0f} ms: star 1 at alt {urad(first.getAlt())}, az {urad(first.getAz())}, "
              f"apply {sum(data.getApply_new_position())} of 6, {data.getPreset_with_lpc().name}")
    print(f"received {len(received)} of {samples} LgsPositions samples asynchronously")
    return complete and len(received) == samples


def maneuver(factory, kel):
    print("== Maneuver")
    subscriber = Maneuver.staticGetSubscriber(factory, MANEUVER_TOPIC, pykelcpp.PsQosList(), {})
    publisher = Maneuver.staticGetPublisher(factory, MANEUVER_TOPIC, pykelcpp.PsQosList(), {})
    try:
        sample = publisher.createDataEntity()
        sample.setCounter_act(42)
        sample.setStatus(True)
        sample.setManeuver_in_progress(False)
        publisher.publish(sample, WAIT)
        read = subscriber.read(1)
    finally:
        publisher.close()
        subscriber.close()
    for got in read:
        print(f"Maneuver received: counter_act={got.getCounter_act()} status={got.getStatus()} "
              f"maneuver_in_progress={got.getManeuver_in_progress()}")
    return len(read) == 1


def main():
    factory = pykelcpp.DroFactory.getInstance()
    kel = factory.getKel(HOST)
    simulator = LgsSimulator()
    server = factory.createServer(HOST, pykelcpp.RrQosList(), {})
    try:
        C.CommandsSyncService.registerService(server, SERVICE, simulator)
        print(f"LGS simulator of {len(simulator.units)} units serving at {HOST}/{SERVICE}")
        called, refused = command_session(factory, kel, simulator)
    finally:
        server.close()
    streamed = position_stream(factory, kel)
    maneuvered = maneuver(factory, kel)
    ok = len(called) == 12 and refused == 1 and streamed and maneuvered
    print("demo finished" if ok else "demo FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
