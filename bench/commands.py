"""Command round trips through the in-process transport with Python services,
against a pure-Python thread-and-queue round trip timed in paired turns with them.

- Synchronous: one CommandsSync.SetTrackingMode call answered by a Python
  service (CommandsSyncService), against one request put on a queue.Queue,
  served by a Python worker thread calling the same method, and its reply
  taken from a second queue. Target: the command at least 1.5x faster.
- Asynchronous throughput: a batch of CommandsAsync.SetTrackingMode calls
  answered by a Python service returning completed concurrent.futures.Future
  objects (CommandsAsyncService), every future then waited for and dropped,
  against the same batch put on a queue and answered by a worker thread
  through concurrent.futures.Future objects (also waited for and dropped).
  Target: at least as fast.
"""
import concurrent.futures
import itertools
import queue
import threading
import time

import pykelcpp
import ModZarvo

from common import Figure, paired_turns

TARGET = 1.5        # sync round trip at least this many times faster
ASYNC_TARGET = 1.0  # async batch at least as fast
Z = ModZarvo.Zarvo
C = Z.Commands


class Service:
    def SetTrackingMode(self, mode):
        return "ok"


class AsyncService:
    def SetTrackingMode(self, mode):
        future = concurrent.futures.Future()
        future.set_result("ok")
        return future


class QueueWorker:
    """The pure-Python baseline: a worker thread serving a request queue."""

    def __init__(self, implementation):
        self.implementation = implementation
        self.requests = queue.Queue()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            item = self.requests.get()
            if item is None:
                return
            argument, answer = item
            answer(self.implementation.SetTrackingMode(argument))

    def stop(self):
        self.requests.put(None)
        self.thread.join()


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def figures(number=20_000, batch=20_000, repeat=5):
    factory = pykelcpp.DroFactory.getInstance()
    host = "inproc://bench-commands"
    server = factory.createServer(host, pykelcpp.RrQosList(), {})
    sync_worker = None
    try:
        C.CommandsSyncService.registerService(server, "sync", Service())
        C.CommandsAsyncService.registerService(server, "async", AsyncService())
        sync_client = C.CommandsSync.staticGetClient(factory, f"{host}/sync", pykelcpp.RrQosList(), {})
        async_client = C.CommandsAsync.staticGetClient(factory, f"{host}/async", pykelcpp.RrQosList(), {})
        mode = Z.LgsTrackingMode.SKY
        assert sync_client.SetTrackingMode(mode) == "ok"
        assert async_client.SetTrackingMode(mode).get() == "ok"

        sync_worker = QueueWorker(Service())
        replies = queue.Queue()

        def command_round_trips():
            call = sync_client.SetTrackingMode
            for _ in itertools.repeat(None, number):
                call(mode)

        def queue_round_trips():
            put, get, answer = sync_worker.requests.put, replies.get, replies.put
            for _ in itertools.repeat(None, number):
                put((mode, answer))
                get()

        def command_batch():
            call = async_client.SetTrackingMode
            futures = [call(mode) for _ in range(batch)]
            for future in futures:
                future.wait()

        def queue_batch():
            put = sync_worker.requests.put
            futures = []
            for _ in range(batch):
                future = concurrent.futures.Future()
                put((mode, future.set_result))
                futures.append(future)
            for future in futures:
                future.result()

        # In paired turns, so that each is set against its baseline on the same machine.
        sync_command, sync_queue = paired_turns(lambda: timed(command_round_trips), lambda: timed(queue_round_trips),
                                                repeat)
        async_command, async_queue = paired_turns(lambda: timed(command_batch), lambda: timed(queue_batch), repeat)
        sync_client.close()
        async_client.close()
    finally:
        if sync_worker is not None:
            sync_worker.stop()
        server.close()

    return [
        Figure("sync command round trip", sync_command / number, "Python thread-and-queue round trip",
               sync_queue / number, kind="speedup", target=TARGET),
        Figure("async command throughput", async_command / batch, "Python thread-and-queue, batched",
               async_queue / batch, kind="speedup", target=ASYNC_TARGET, show_rate=True),
    ], []
