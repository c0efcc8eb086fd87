"""Subscription callback delivery: how fast queued LgsPositions events reach a
callback through staticSubscribeAsync, against a Python consumer thread
draining a queue.Queue.

Every side drains a queue that was filled before the clock starts, so the
figures are the consumer side alone, not the rate at which Python can publish:
- Python callback (what users run): a Python function taking (subscriber,
  event) is subscribed; its first call waits at a closed threading.Event
  while Python publishes the events; setting the event starts the clock and
  the call for the last event stops it. Baseline: a Python consumer thread
  that takes as many pre-filled two-item tuples from a queue.Queue and calls
  the same function with both items of each; the clock runs from setting the
  same kind of event to the last call. Target: at least as fast.
- native callback: the stateless bound function _zarvo_bench.countEvent, with
  exactly the callback's native signature, is subscribed; deliveries wait at
  its closed gate while Python publishes the events; opening the gate starts
  the clock and the last event stops it (all timed natively, the interpreter
  lock released meanwhile). Baseline: a Python consumer thread that only gets
  the pre-filled items. Reported without a target: the figure is the
  stand-in's own dispatch far more than the binding.

A further figure isolates the binding's own share of each native delivery:
the adapter that staticSubscribeAsync hands the middleware, called natively
in a loop the way the middleware calls it, without the middleware's queueing
and sample handling around it.

The fan-out figures time what the others leave out: from the first publish
of a Python publisher to the last call of a Python callback in each of one
or four subscribers, every hand-over between them included. Baseline: a
Python thread putting each item on one queue.Queue per subscriber, each
drained by a Python thread calling the same kind of callback.
"""
import datetime
import itertools
import queue
import threading
import time

import pykelcpp
import ModQuenbirodal
import ModZarvo

from common import Figure, paired_turns, import_beside

TARGET = 1.0  # Python callback delivery at least as fast as the Python consumer thread
DEPTH = 1024  # the default ps.queue_depth
WAIT = 30.0   # bound, in seconds, of waits that end early when all is well
_topics = itertools.count()


def lgs_positions(kel):
    """A sample as the stream carries it: six positions, six flags."""
    z = ModZarvo.Zarvo
    entity = z.LgsPositions.staticCreateDataEntity(kel)
    points = []
    for i in range(6):
        point = ModQuenbirodal.Quenbirodal.AltAz.staticCreateDataEntity(kel)
        point.setAlt(1e-4 * i)
        point.setAz(-1e-4 * i)
        points.append(point)
    entity.setLgs_position(points)
    entity.setApply_new_position(pykelcpp.SharedVectorBool([True] * 6))
    return entity


def gated_counter(events):
    """A callback taking two arguments whose first call waits until the gate
    is set, and whose call number `events` records the time and sets
    finished; with the gate, finished and the list of that time."""
    gate, finished, stopped = threading.Event(), threading.Event(), []
    count = 0

    def callback(subscriber, event):
        nonlocal count
        if count == 0:
            gate.wait()
        count += 1
        if count == events:
            stopped.append(time.perf_counter())
            finished.set()

    return callback, gate, finished, stopped


def counter(events):
    """gated_counter with its gate open: the callback, finished and the list
    of the time."""
    callback, gate, finished, stopped = gated_counter(events)
    gate.set()
    return callback, finished, stopped


def endpoints(events):
    """A subscriber, a publisher and a sample for a fresh topic, with room
    for every event in the subscription's queue and in the read queue."""
    z = ModZarvo.Zarvo
    factory = pykelcpp.DroFactory.getInstance()
    topic = f"inproc://bench/delivery-{next(_topics)}"
    properties = {"ps.queue_depth": str(events + 16)}
    subscriber = z.LgsPositions.staticGetSubscriber(factory, topic, pykelcpp.PsQosList(), properties)
    publisher = z.LgsPositions.staticGetPublisher(factory, topic, pykelcpp.PsQosList(), properties)
    return subscriber, publisher, lgs_positions(factory.getKel(topic))


def python_delivery(events):
    """Seconds per event from the opened gate to the last of `events` queued
    events reaching a Python callback."""
    z = ModZarvo.Zarvo
    subscriber, publisher, sample = endpoints(events)
    callback, gate, finished, stopped = gated_counter(events)
    timeout = datetime.timedelta(seconds=WAIT)
    subscription = None
    try:
        subscription = z.LgsPositions.staticSubscribeAsync(
            subscriber, z.LgsPositions.staticGetDataEventFilter(), callback)
        for _ in range(events):
            publisher.publish(sample, timeout)
        started = time.perf_counter()
        gate.set()
        if not finished.wait(WAIT):
            raise RuntimeError("the Python callback did not get every event")
    finally:
        gate.set()  # never leave a dispatcher waiting
        if subscription is not None:
            subscription.cancel()
        publisher.close()
        subscriber.close()
    return (stopped[0] - started) / events


def python_calling_consumer(events):
    """Seconds per item from releasing a consumer thread to its call of the
    same kind of callback for the last of `events` pre-filled items."""
    callback, gate, finished, stopped = gated_counter(events)
    items = queue.Queue()

    def consume():
        get = items.get
        for _ in range(events):
            subscriber, event = get()
            callback(subscriber, event)

    consumer = threading.Thread(target=consume)
    consumer.start()
    for i in range(events):
        items.put((i, None))
    started = time.perf_counter()
    gate.set()
    consumer.join(WAIT)
    if not finished.is_set():
        raise RuntimeError("the Python consumer did not finish")
    return (stopped[0] - started) / events


def native_delivery(bench, events):
    """Seconds per event from the opened gate to the last of `events`
    queued events reaching the native callback."""
    z = ModZarvo.Zarvo
    subscriber, publisher, sample = endpoints(events)
    timeout = datetime.timedelta(seconds=WAIT)
    bench.arm(subscriber, events)
    subscription = None
    try:
        subscription = z.LgsPositions.staticSubscribeAsync(
            subscriber, z.LgsPositions.staticGetDataEventFilter(), bench.countEvent)
        for _ in range(events):
            publisher.publish(sample, timeout)
        if not bench.waitForGate(WAIT):
            raise RuntimeError("no delivery reached the native callback")
        if bench.gateReachedWithLock():
            raise RuntimeError("the native callback was called through Python, not directly")
        bench.openGate()
        elapsed = bench.waitForAll(WAIT)
        if elapsed is None:
            raise RuntimeError(f"only {bench.counted()} of {events} events delivered")
        if bench.invalid():
            raise RuntimeError(f"{bench.invalid()} events without valid data")
    finally:
        bench.openGate()  # never leave a dispatcher waiting
        if subscription is not None:
            subscription.cancel()
        publisher.close()
        subscriber.close()
    return elapsed / events


def python_consumer(events):
    """Seconds per item from releasing a consumer thread to its last get of
    `events` queued items."""
    items, gate, stopped = queue.Queue(), threading.Event(), []

    def consume():
        gate.wait()
        get = items.get
        count = 0
        for _ in range(events):
            get()
            count += 1
        stopped.append(time.perf_counter())

    consumer = threading.Thread(target=consume)
    consumer.start()
    for i in range(events):
        items.put((i, None))
    started = time.perf_counter()
    gate.set()
    consumer.join(WAIT)
    if not stopped:
        raise RuntimeError("the Python consumer did not finish")
    return (stopped[0] - started) / events


def adapter_share(bench, events):
    """Seconds per call of the binding's subscription adapter around the
    native callback, without the middleware."""
    z = ModZarvo.Zarvo
    factory = pykelcpp.DroFactory.getInstance()
    topic = f"inproc://bench/delivery-{next(_topics)}"
    subscriber = z.LgsPositions.staticGetSubscriber(factory, topic, pykelcpp.PsQosList(), {})
    try:
        return bench.adapterSeconds(subscriber, bench.countEvent, lgs_positions(factory.getKel(topic)), events)
    finally:
        subscriber.close()


def fan_out(subscribers, events):
    """Seconds per sample from the first publish to the last of `events`
    samples reaching a Python callback in each of the subscribers'
    asynchronous subscriptions (queues of the default depth)."""
    z = ModZarvo.Zarvo
    factory = pykelcpp.DroFactory.getInstance()
    topic = f"inproc://bench/fan-out-{next(_topics)}"
    subs = [z.LgsPositions.staticGetSubscriber(factory, topic, pykelcpp.PsQosList(), {})
            for _ in range(subscribers)]
    publisher = z.LgsPositions.staticGetPublisher(factory, topic, pykelcpp.PsQosList(), {})
    sample = lgs_positions(factory.getKel(topic))
    timeout = datetime.timedelta(seconds=WAIT)
    counters = [counter(events) for _ in range(subscribers)]
    subscriptions = []
    try:
        for sub, (callback, _, _) in zip(subs, counters):
            subscriptions.append(z.LgsPositions.staticSubscribeAsync(
                sub, z.LgsPositions.staticGetDataEventFilter(), callback))
        publish = publisher.publish
        started = time.perf_counter()
        for _ in itertools.repeat(None, events):
            publish(sample, timeout)
        for _, finished, _ in counters:
            if not finished.wait(WAIT):
                raise RuntimeError("a subscription did not get every sample")
    finally:
        for subscription in subscriptions:
            subscription.cancel()
        publisher.close()
        for sub in subs:
            sub.close()
    return (max(stopped[0] for _, _, stopped in counters) - started) / events


def python_fan_out(subscribers, events):
    """The same through queue.Queue objects of the same depth, each drained
    by a Python thread calling the same kind of callback."""
    counters = [counter(events) for _ in range(subscribers)]
    queues = [queue.Queue(maxsize=DEPTH) for _ in range(subscribers)]

    def consume(items, callback):
        get = items.get
        for _ in range(events):
            subscriber, event = get()
            callback(subscriber, event)

    threads = [threading.Thread(target=consume, args=(items, callback))
               for items, (callback, _, _) in zip(queues, counters)]
    for thread in threads:
        thread.start()
    puts = [items.put for items in queues]
    item = (None, None)
    started = time.perf_counter()
    for _ in itertools.repeat(None, events):
        for put in puts:
            put(item)
    for thread in threads:
        thread.join(WAIT)
    if not all(finished.is_set() for _, finished, _ in counters):
        raise RuntimeError("a Python consumer did not finish")
    return (max(stopped[0] for _, _, stopped in counters) - started) / events


def figures(events=50_000, repeat=7, published=20_000):
    delivered, calling = paired_turns(lambda: python_delivery(events), lambda: python_calling_consumer(events),
                                      repeat)
    result = [Figure("async delivery to a Python callback", delivered, "Python consumer thread calling it",
                     calling, kind="speedup", target=TARGET, show_rate=True)]
    for subscribers in (1, 4):
        fanned, python_fanned = paired_turns(lambda: fan_out(subscribers, published),
                                             lambda: python_fan_out(subscribers, published), repeat)
        result.append(Figure(f"publish to Python callback, {subscribers} subscriber{'s' if subscribers > 1 else ''}",
                             fanned, "Python queues and consumer threads", python_fanned, kind="speedup",
                             show_rate=True))
    bench = import_beside("_zarvo_bench", "python-bench")
    if bench is None:
        return result, ["delivery: _zarvo_bench is not built (bench/CMakeLists.txt); native figures skipped"]
    consumer = lambda: python_consumer(events)  # noqa: E731
    native, python = paired_turns(lambda: native_delivery(bench, events), consumer, repeat)
    share, python_again = paired_turns(lambda: adapter_share(bench, events * 20), consumer, repeat)
    return result + [
        Figure("async delivery to a native callback", native, "Python consumer thread (queue.Queue)", python,
               kind="speedup", show_rate=True),
        Figure("binding's adapter alone, no middleware", share, "Python consumer thread (queue.Queue)", python_again,
               kind="speedup", show_rate=True),
    ], []
