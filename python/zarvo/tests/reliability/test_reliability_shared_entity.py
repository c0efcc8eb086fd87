"""One entity used by several Python threads at once: some call its setters
(and those of the AltAz objects it shares) in a tight loop while others
publish it, send it in a command or read samples into it, all of which copy
the entity with the interpreter lock released. Nothing may crash, and every
copy holds each member whole: the stars of one setLgs_position call, one
whole flag vector, the AltAz of one setOffset call, angles and counters that
some setter set. The copies are made often and long enough (many rounds,
long star arrays, many subscribers per publish) that an entity without
guarded members crashes or tears in every run."""
import pytest

from _reliability import run_clean

SHARED = """
sys.setswitchinterval(1e-6)      # hand the interpreter lock over as often as possible
ROUNDS = 800
FANOUT = 50                      # subscribers: each publish copies the entity this often
BUDGET = WAIT / 2                # seconds of rounds at most
stop = threading.Event()

# Star arrays: long ones made once, and short ones the setters make fresh.
# All stars of one array carry its signature in their altitude (writers in
# place only ever flip the sign of an azimuth), and the signature tells the
# length. Setting a short array over a long one changes the storage that a
# copy of the long one may still be reading.
LONG = {1.0: 1000, 2.0: 300}
ARRAYS = [[altaz(signature, -signature) for _ in range(n)] for signature, n in LONG.items()]


def stars(s):
    if s % 2:
        return ARRAYS[(s // 2) % len(ARRAYS)]
    return [altaz(float(10 + s), -float(10 + s)) for _ in range(6)]


def stars_length(signature):
    return LONG.get(signature, 6)


# Flag vectors whose length tells what they hold; swaps trade them around.
def flags_of(n):
    return pykelcpp.SharedVectorBool([(i + n) % 3 == 0 for i in range(n)])


FLAGS = [flags_of(n) for n in (1, 2, 3, 6, 7, 3000, 6, 2999)]


def flags(s):
    return FLAGS[s % len(FLAGS)]


def whole_flags(vector):
    got = list(vector)
    expect(got == [(i + len(got)) % 3 == 0 for i in range(len(got))], "torn flag vector of length", len(got))


def whole_point(point):
    alt, az = point.getAlt(), point.getAz()
    expect(az in (alt, -alt), "torn AltAz", alt, az)
    return alt


def whole_positions(entity):
    alts = [whole_point(p) for p in entity.getLgs_position()]
    expect(len(set(alts)) == 1 and len(alts) == stars_length(alts[0]), "stars of different set calls",
           len(alts), sorted(set(alts))[:6])
    whole_flags(entity.getApply_new_position())
    expect(int(entity.getPreset_with_lpc()) in (0, 1), "preset", entity.getPreset_with_lpc())


def new_positions():
    entity = Z.LgsPositions.staticCreateDataEntity(KEL)
    entity.setLgs_position(stars(0))
    entity.setApply_new_position(flags(0))
    return entity


def flip(points):
    for point in points:
        point.setAz(-point.getAz())


def keep_setting_positions(entity):
    # Every kind of member: the star array, the flags set and swapped, the
    # enumeration, and the shared stars changed in place.
    for s in itertools.count(1):
        if stop.is_set():
            return
        entity.setLgs_position(stars(s))
        step = s % 4
        if step == 0:
            entity.setApply_new_position(flags(s))
        elif step == 1:
            mine = flags(s)
            entity.swapApply_new_position(mine)  # mine now holds the entity's previous vector
        elif step == 2:
            entity.setPreset_with_lpc(Z.LgsPresetWithLpcMode(s % 2))
        elif s % 16 == 3:
            flip(entity.getLgs_position())


def rounds(body):
    # The copying side: ROUNDS calls of body, then the setters stop. Slow
    # (sanitizer) builds stop earlier, within the threads' time bound.
    def run():
        end = time.monotonic() + BUDGET
        try:
            for r in range(ROUNDS):
                if time.monotonic() > end:
                    break
                body(r)
        finally:
            stop.set()
    run.__name__ = body.__name__
    return run


def endpoints(cls, topic, fanout=FANOUT):
    # A publisher and a subscriber to read, and more subscribers, each
    # keeping only the newest sample, so that each publish copies for longer.
    _kept.append([cls.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {"ps.queue_depth": "1"})
                  for _ in range(fanout)])
    return (cls.staticGetPublisher(F, topic, pykelcpp.PsQosList(), {}),
            cls.staticGetSubscriber(F, topic, pykelcpp.PsQosList(), {}))


_kept = []


def publish(publisher, r, entity):
    if r % 2:
        publisher.publish(entity, WAIT)
    else:
        publisher.publishWithTimestamp(float(r), entity, WAIT)


def run(*threads):
    crew = Crew()
    for target, *args in threads:
        crew.add(target, *args)
    crew.start()
    crew.join()
    print("ok")


class Checker:
    # A service whose commands check that their argument arrived whole.
    def SetAsterism(self, argument):
        whole_positions(argument)
        return "whole"

    def SetJlmOffsetPos(self, argument):
        whole_point(argument.getOffset())
        return "whole"

    SetFsmOffsetPos = SetJlmOffsetPos


for _name in NAMES:
    if not hasattr(Checker, _name):
        setattr(Checker, _name, lambda self, argument: "unused")


def clients():
    host = fresh("host")
    server = F.createServer(host, pykelcpp.RrQosList(), {"rr.workers": "2"})
    C.CommandsSyncService.registerService(server, "svc", Checker())
    props = {"rr.timeout_ms": "60000"}
    return server, [C.CommandsSync.staticGetClient(F, host + "/svc", pykelcpp.RrQosList(), props),
                    C.CommandsAsync.staticGetClient(F, host + "/svc", pykelcpp.RrQosList(), props)]
"""

SCENARIOS = {
    # publish and publishWithTimestamp copy the entity the setters change.
    "publish LgsPositions": """
        entity = new_positions()
        pub, sub = endpoints(Z.LgsPositions, fresh("positions"))

        def publisher(r):
            publish(pub, r, entity)
            for sample in sub.read(0):
                whole_positions(sample)

        run((keep_setting_positions, entity), (rounds(publisher),))
    """,
    # readInstanceValue fills an entity that other threads set and read.
    "readInstanceValue LgsPositions": """
        ROUNDS = 10000
        source, value = new_positions(), new_positions()
        pub, sub = endpoints(Z.LgsPositions, fresh("positions"), fanout=0)

        def reader(r):
            publish(pub, r, source)
            expect(sub.readInstanceValue(source, value), "nothing read")

        def checker():
            while not stop.is_set():
                whole_positions(value)

        run((keep_setting_positions, source), (keep_setting_positions, value), (checker,), (rounds(reader),))
    """,
    # Commands copy their argument on the caller's thread, once per call.
    "SetAsterism": """
        ROUNDS = 4000
        entity = new_positions()
        server, (sync, asynchronous) = clients()

        def caller(r):
            expect(reply_of((sync, asynchronous)[r % 2].SetAsterism(entity)) == "whole", "reply")

        run((keep_setting_positions, entity), (rounds(caller),))
        server.close()
    """,
    # The offset is an AltAz held by share: replaced, and changed in place.
    # A copy of it is short: more rounds, and more copies per publish.
    "SetJlmOffsetPos": """
        ROUNDS = 10000
        args = Z.SetOffsetPosArgs.staticCreateDataEntity(KEL)
        server, (sync, asynchronous) = clients()
        pub, sub = endpoints(Z.SetOffsetPosArgs, fresh("offsets"), fanout=200)

        def setter():
            for s in itertools.count(1):
                if stop.is_set():
                    return
                args.setUnit(s)
                if s % 2:
                    args.setOffset(altaz(float(s), -float(s)))
                else:
                    flip([args.getOffset()])

        def caller(r):
            command = (sync.SetJlmOffsetPos, asynchronous.SetFsmOffsetPos)[r % 2]
            expect(reply_of(command(args)) == "whole", "reply")
            publish(pub, r, args)
            for sample in sub.read(0):
                whole_point(sample.getOffset())

        run((setter,), (rounds(caller),))
        server.close()
    """,
    # Two entities share their AltAz objects, which a thread sets in place,
    # while each is read into the other: A into B and B into A at once.
    "shared AltAz": """
        values = [0.25 * k for k in range(-8, 9)]
        shared = [altaz(0.0, 0.0) for _ in range(100)]
        a, b = new_positions(), new_positions()
        a.setLgs_position(shared)
        b.setLgs_position(shared)
        ends = [endpoints(Z.LgsPositions, fresh("a")), endpoints(Z.LgsPositions, fresh("b"))]

        def known(entity):
            for point in entity.getLgs_position():
                expect(point.getAlt() in values and point.getAz() in values, "torn AltAz",
                       point.getAlt(), point.getAz())

        def setter():
            for s in itertools.count():
                if stop.is_set():
                    return
                if s % 50 == 0:
                    a.setLgs_position(shared)
                    b.setLgs_position(shared)
                point = shared[s % len(shared)]
                point.setAlt(values[s % len(values)])
                point.setAz(values[(s * 7) % len(values)])

        def copier(source, target, pub, sub):
            def copy(r):
                publish(pub, r, source)
                expect(sub.readInstanceValue(source, target), "nothing read")
                known(target)
            return copy

        run((setter,), (rounds(copier(a, b, *ends[0])),), (rounds(copier(b, a, *ends[1])),))
    """,
    "Maneuver": """
        maneuver = R.Maneuver.staticCreateDataEntity(KEL)
        pub, sub = endpoints(R.Maneuver, fresh("maneuvers"))

        def setter():
            for s in itertools.count():
                if stop.is_set():
                    return
                maneuver.setCounter_act(s % 65536)
                maneuver.setStatus(s % 2 == 0)
                maneuver.setManeuver_in_progress(s % 3 == 0)

        def publisher(r):
            publish(pub, r, maneuver)
            for sample in sub.read(0):
                expect(0 <= sample.getCounter_act() < 65536, "counter", sample.getCounter_act())
                expect(sample.getStatus() in (True, False) and sample.getManeuver_in_progress() in (True, False),
                       "flags")

        run((setter,), (rounds(publisher),))
    """,
}


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_setters_racing_the_native_copy_neither_crash_nor_tear(run_python, scenario):
    assert run_clean(run_python, SHARED, SCENARIOS[scenario]).endswith("ok\n")
