"""End-to-end helpers shared by the publish/subscribe tests of ModZarvo and
ModTulmeraxstroke: the endpoints of one new topic for a structure class, and
the ways a test reads back what it published."""
import datetime
import itertools

import pykelcpp

LONG = datetime.timedelta(seconds=30)  # bound of waits that are expected to end at once
_topics = itertools.count()


def factory():
    return pykelcpp.DroFactory.getInstance()


class Endpoints:
    """A publisher, a subscriber and an MRV subscriber of one new topic."""

    def __init__(self, cls, address=str):
        self.cls = cls
        topic = f"inproc://pubsub/{cls.__name__}-{next(_topics)}"
        self.kel = factory().getKel(topic)
        args = (factory(), address(topic), pykelcpp.PsQosList(), {})
        self.subscriber = cls.staticGetSubscriber(*args)
        self.mrv = cls.staticGetMrvSubscriber(*args)
        self.publisher = cls.staticGetPublisher(*args)
        name = cls.__name__
        assert type(self.publisher).__name__ == name + "Publisher"
        assert type(self.subscriber).__name__ == name + "Subscriber"
        assert type(self.mrv).__name__ == name + "MrvSubscriber"

    def default_filter(self):
        return self.cls.staticGetDataEventFilter()

    def close(self):
        for endpoint in (self.publisher, self.subscriber, self.mrv):
            endpoint.close()


def polled(ends, publish):
    seen = []
    subscription = ends.cls.staticSubscribe(ends.subscriber, ends.default_filter(),
                                            lambda sub, event: seen.append(event.getData()))
    publish()
    ends.subscriber.poll(0, LONG)
    del subscription  # kept until the poll is over: dropping it unsubscribes
    return seen


def loaned(ends, publish):
    publish()
    copies = []
    while (loan := ends.subscriber.loanedRead()) is not None:
        copies.append(loan.getData().clone())  # the view ends with the loan
        loan.close()
    return copies


# Each reader publishes through `publish` and returns the entities that carry
# the samples, oldest first; the most-recent reader gives the last one only.
READERS = {
    "read": lambda ends, publish: (publish(), ends.subscriber.read(0))[1],
    "readDataEvents": lambda ends, publish: (publish(), [
        e.data for e in ends.subscriber.readDataEvents(ends.default_filter(), 0, LONG)])[1],
    "loanedRead": loaned,
    "readMostRecent": lambda ends, publish: (publish(), ends.mrv.readMostRecent(LONG))[1],
    "staticSubscribe": polled,
}
