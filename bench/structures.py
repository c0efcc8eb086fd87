"""Cost of the LgsPositions binding against plain Python-visible baselines.

- Accessors: each is set against a bare method of the same shape (same kind
  of argument and result) of a trivial native class bound the plainest way,
  from the test-only module _kelbind_testing; without that module, against
  the bound __len__ of a pykelcpp SharedVectorBool (then no target applies).
  The array-of-structure accessors are set against a bare method returning
  or taking a list of six shared objects of a registered interface class
  whose objects are of an unregistered implementation, as entities are.
  Target: at most 1.15 times the bare call.
- Publish-to-read: publish one sample and read it back on the same thread,
  against putting one object on a queue.Queue and getting it back.
"""
import datetime
import functools
import queue

import pykelcpp
import ModQuenbirodal
import ModZarvo

from common import Figure, paired_calls, import_beside

TARGET = 1.15


def figures(number=2_000, repeat=25, block=5):
    z = ModZarvo.Zarvo
    factory = pykelcpp.DroFactory.getInstance()
    topic = "inproc://bench/structures"
    kel = factory.getKel(topic)
    entity = z.LgsPositions.staticCreateDataEntity(kel)
    points = [ModQuenbirodal.Quenbirodal.AltAz.staticCreateDataEntity(kel) for _ in range(6)]
    entity.setLgs_position(points)
    flags = pykelcpp.SharedVectorBool([True, False] * 3)
    entity.setApply_new_position(flags)
    mode = z.LgsPresetWithLpcMode.PRESET_WITH_LPC
    publisher = z.LgsPositions.staticGetPublisher(factory, topic, pykelcpp.PsQosList(), {})
    subscriber = z.LgsPositions.staticGetSubscriber(factory, topic, pykelcpp.PsQosList(), {})
    timeout = datetime.timedelta(seconds=5)
    notes = []

    testing = import_beside("_kelbind_testing", "python-testing")
    if testing is not None:
        bare = testing.makeBare()
        plain = ("Bare.getValue", bare.getValue)
        items = [testing.makeBareItem() for _ in range(6)]
        bare.setItems(items)
        shapes = {
            "scalar result": plain,
            "enumeration result": ("Bare.getMode", bare.getMode),
            "enumeration argument": ("Bare.setMode", functools.partial(bare.setMode, testing.BareMode.BARE_ON)),
            "shared vector result": ("Bare.getFlags", bare.getFlags),
            "shared vector argument": ("Bare.setFlags", functools.partial(bare.setFlags, flags)),
            "shared object list result": ("Bare.getItems", bare.getItems),
            "shared object list argument": ("Bare.setItems", functools.partial(bare.setItems, items)),
        }
    else:
        plain = ("SharedVectorBool.__len__", flags.__len__)
        shapes = {}
        notes.append("accessors: _kelbind_testing is not built; no same-shape baselines, no target")

    accessors = [
        ("hasKey", entity.hasKey, "scalar result"),
        ("getPreset_with_lpc", entity.getPreset_with_lpc, "enumeration result"),
        ("setPreset_with_lpc", functools.partial(entity.setPreset_with_lpc, mode), "enumeration argument"),
        ("getApply_new_position", entity.getApply_new_position, "shared vector result"),
        ("setApply_new_position", functools.partial(entity.setApply_new_position, flags), "shared vector argument"),
        ("getLgs_position (6 elements)", entity.getLgs_position, "shared object list result"),
        ("setLgs_position (6 elements)", functools.partial(entity.setLgs_position, points),
         "shared object list argument"),
    ]

    result = []
    try:
        for name, call, shape in accessors:
            base_name, base_call = shapes.get(shape, plain)
            mine, base = paired_calls(call, base_call, number, repeat, block)
            result.append(Figure(f"accessor {name}", mine, f"bare call {base_name}", base,
                                 target=TARGET if shape in shapes else None))

        handoff = queue.Queue()

        def publish_read():
            publisher.publish(entity, timeout)
            subscriber.read(1)

        def queue_handoff():
            handoff.put(entity)
            handoff.get()

        trip, base = paired_calls(publish_read, queue_handoff, max(number // 20, 100), repeat, block)
        result.append(Figure("publish + read of LgsPositions", trip, "queue.Queue put + get", base))
    finally:
        publisher.close()
        subscriber.close()
    return result, notes
