"""Drawing and serialising the page's charts, on forked processes where this process can fork.

A chart of the page is a *drawing*: a call without arguments that builds
its bokeh figure (or layout), with its kind (the name of the chart
function).  :func:`render` builds every drawing, serialises each into a
document of its own (bokeh's ``components``: a script and a div; bokeh
serialises separate small documents about twice as fast as one holding
all the roots) and collects the inline JavaScript and CSS they need.

Building bokeh models and serialising them is pure Python, about a tenth
of a second a chart whatever its data, so a report of several periods
(seventy charts) spends seconds on it.  Where it may, :func:`render` forks
children that each draw a share of the charts and send back their text,
while this process draws a share too (and makes the page's tables); the
charts are the same ones, built by the same code from the same inputs,
the children holding the parent's tables through copy-on-write pages.  A
process with other threads must not fork (a thread's locks would stay
taken in the child): there, and for a few charts or one worker, everything
is drawn here, one chart after the other.

A child that fails, or is killed, sends nothing; its charts are then drawn
here, so that an error is raised by this process with its own traceback.
Children ignore Ctrl-C: an interruption or an error here kills and reaps
them.  They never run the parent's exit handlers, and one whose parent
died ends when it finds nobody to send its text to.
"""

import gc
import multiprocessing
import os
import pickle
import signal
import threading
from typing import NamedTuple

__all__ = ["Rendered", "render", "render_workers"]

CHARTS_PER_WORKER = 4
"""Fewest charts worth a forked child: forking a process that holds large tables takes a few
milliseconds."""

WEIGHTS = {"factor_distribute": 6.0, "top_bottom_spread_returns": 2.0}
"""What a chart of a kind costs to draw, relative to one plain figure: a layout of two figures, or the raw
values' histogram over every sampled stock-date; other kinds weigh 1."""

OWN_HEAD_START = 4.0
"""The load this process starts its share with, in plain figures: forking the children and the page's
tables come first."""

_READ_SIZE = 1 << 20


class Rendered(NamedTuple):
    """One chart serialised for the page."""

    script: str
    """The ``<script>`` element that draws it."""
    div: str
    """The element it draws into."""
    root_id: str
    """The id of its root model (what the page's status element lists)."""


class _Bundle(NamedTuple):
    """The inline resources some charts need, as bokeh's bundle lists them."""

    js_files: list
    js_raw: list
    css_files: list
    css_raw: list
    hashes: dict


def render_workers(count, workers=None):
    """How many processes draw ``count`` charts, this one included: 1 where it cannot or need not fork.

    ``workers`` caps them (default: the cores this process may run on).
    """
    if workers is None:
        workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    workers = max(1, min(int(workers), count // CHARTS_PER_WORKER))
    if workers < 2 or not _may_fork():
        return 1
    return workers


def _may_fork():
    """Whether this process may fork now: the platform forks and no other thread runs."""
    return "fork" in multiprocessing.get_all_start_methods() and threading.active_count() == 1


def render(charts, workers=None, meanwhile=None):
    """Build and serialise every drawing.

    Parameters
    ----------
    charts : list of (str, callable)
        Each chart's kind and its drawing, which returns one bokeh figure
        or layout.
    workers : int, optional
        Most processes to draw on, this one included (:func:`render_workers`).
    meanwhile : callable, optional
        Called without arguments in this process while the children draw
        (before the drawing where nothing is forked).

    Returns
    -------
    tuple of (str, list of Rendered, object)
        The inline ``<script>`` and ``<style>`` elements of bokeh the charts
        need, each chart's :class:`Rendered` in order, and what
        ``meanwhile`` returned (None without it).
    """
    drawings = list(charts)
    processes = render_workers(len(drawings), workers)
    # Frozen objects are left alone by the collector: the many models a
    # chart makes do not trigger passes over every table this process holds,
    # and a child's collections do not write to (and so copy) the pages it
    # shares with this process.  (A caller's own frozen objects stay frozen.)
    frozen_before = gc.get_freeze_count()
    gc.freeze()
    try:
        if processes == 1:
            extra = meanwhile() if meanwhile else None
            rendered, bundle = _render_here(drawings)
            return _resources([bundle]), rendered, extra
        shares = _shares([WEIGHTS.get(kind, 1.0) for kind, _ in drawings], processes, OWN_HEAD_START)
        # This process draws the first share while the children draw the others.
        own, *theirs = shares
        outcomes, extra = _render_forked(drawings, own, theirs, meanwhile)
    finally:
        if not frozen_before:
            gc.unfreeze()
    rendered = [None] * len(drawings)
    bundles = []
    for share, outcome in zip(shares, outcomes):
        if outcome is None:
            # The child failed: draw its charts here, which raises its error in this process.
            outcome = _render_here([drawings[index] for index in share])
        charts, bundle = outcome
        for index, chart in zip(share, charts):
            rendered[index] = chart
        bundles.append(bundle)
    return _resources(bundles), rendered, extra


def _render_here(charts):
    """Each (kind, drawing) built and serialised in this process, and the resources they need."""
    from bokeh.embed import components
    from bokeh.embed.bundle import bundle_for_objs_and_resources
    from bokeh.resources import INLINE

    samples, rendered = {}, []
    with _without_document_validation():
        for kind, draw in charts:
            figure = draw()
            script, div = components(figure)
            # A chart function builds the same kinds of models whatever its
            # data, so its first figure stands for the others when choosing
            # the resources.
            samples.setdefault(kind, figure)
            rendered.append(Rendered(script, div, figure.id))
    figures = list(samples.values())
    bundle = bundle_for_objs_and_resources(figures, INLINE) if figures else None
    return rendered, None if bundle is None else _Bundle(
        [str(url) for url in bundle.js_files], list(bundle.js_raw), [str(url) for url in bundle.css_files],
        list(bundle.css_raw), dict(bundle.hashes))


def _resources(bundles):
    """The ``<style>`` and ``<script>`` elements of the union of the bundles, each piece once, in order."""
    from bokeh.core.templates import CSS_RESOURCES, JS_RESOURCES

    bundles = [bundle for bundle in bundles if bundle is not None]

    def union(field):
        return list(dict.fromkeys(item for bundle in bundles for item in getattr(bundle, field)))

    hashes = {}
    for bundle in bundles:
        hashes.update(bundle.hashes)
    return CSS_RESOURCES.render(css_files=union("css_files"), css_raw=union("css_raw")) + JS_RESOURCES.render(
        js_files=union("js_files"), js_raw=union("js_raw"), hashes=hashes)


def _shares(weights, processes, head_start=0.0):
    """Drawing indices per process: the heaviest first, each to the least loaded (each share in page order).

    The first process starts with the load ``head_start``; every share holds a drawing.
    """
    loads = [head_start] + [0.0] * (processes - 1)
    shares = [[] for _ in range(processes)]
    for index in sorted(range(len(weights)), key=lambda k: -weights[k]):
        lightest = loads.index(min(loads))
        shares[lightest].append(index)
        loads[lightest] += weights[index]
    return [sorted(share) for share in shares if share]


def _render_forked(drawings, own, theirs, meanwhile):
    """The shares ``theirs`` drawn in forked children while this process draws ``own`` and calls ``meanwhile``.

    Returns the outcome of every share, ``own`` first (``(rendered, bundle)``,
    or None for a child that failed), and what ``meanwhile`` returned.
    """
    # The children inherit bokeh: import it once here rather than in each of them.
    import bokeh.embed  # noqa: F401
    import bokeh.plotting  # noqa: F401

    children = []
    try:
        for share in theirs:
            children.append(_Child.fork(drawings, share))
        extra = meanwhile() if meanwhile else None
        outcomes = [_render_here([drawings[index] for index in own])]
        outcomes += [child.outcome() for child in children]
        return outcomes, extra
    finally:
        # Children still running here mean an interruption or an error: stop them.
        for child in children:
            child.stop()


class _Child:
    """A forked child drawing one share, and the pipe it answers on."""

    def __init__(self, pid, reader):
        self.pid, self.reader = pid, reader

    @classmethod
    def fork(cls, drawings, share):
        reader, writer = os.pipe()
        try:
            pid = os.fork()
        except BaseException:
            os.close(reader)
            os.close(writer)
            raise
        if pid == 0:  # pragma: no cover - the child never returns
            os.close(reader)
            _child(drawings, share, writer)
        os.close(writer)
        return cls(pid, reader)

    def outcome(self):
        """What the child sent (None when it failed), once it has exited."""
        chunks = []
        while True:
            chunk = os.read(self.reader, _READ_SIZE)
            if not chunk:
                break
            chunks.append(chunk)
        self._close()
        _, status = os.waitpid(self.pid, 0)
        self.pid = None
        if not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0):
            return None
        try:
            return pickle.loads(b"".join(chunks))
        except Exception:
            return None

    def stop(self):
        """Kill and reap the child unless it was collected."""
        self._close()
        if self.pid is None:
            return
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass
        self.pid = None

    def _close(self):
        if self.reader is not None:
            reader, self.reader = self.reader, None
            os.close(reader)


def _child(drawings, share, writer):
    """In a forked child: draw the share, write the pickled outcome to ``writer``, exit."""
    code = 1
    try:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        gc.disable()
        from bokeh.settings import settings

        # Every child would count model ids on from the same number: random ids are unique across processes.
        settings.simple_ids.set_value(False)
        data = pickle.dumps(_render_here([drawings[index] for index in share]), protocol=pickle.HIGHEST_PROTOCOL)
        view = memoryview(data)
        while view:
            view = view[os.write(writer, view):]
        code = 0
    except BaseException:
        pass
    finally:
        os._exit(code)


class _without_document_validation:
    """bokeh skips its integrity check of each document (the chart tests run it)."""

    def __enter__(self):
        from bokeh.settings import settings

        self.setting = settings.perform_document_validation
        self.changed = bool(self.setting())
        if self.changed:
            self.setting.set_value(False)

    def __exit__(self, *exc_info):
        if self.changed:
            self.setting.unset_value()
