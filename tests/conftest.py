"""Test-run set-up shared by every test module.

No test may reach the network: the hub is switched to offline mode and its
cache moved to a fresh folder before transformers or huggingface_hub is
imported (both read these variables once, at import).  Without it a lookup
of a model name that is not a local folder retries for about 23 seconds.
"""

import gc
import os
import random
import shutil
import tempfile
import zlib

import pytest
import torch

_HF_HOME = tempfile.mkdtemp(prefix="norax-hf-home-")
os.environ["HF_HUB_OFFLINE"] = "1"
os.environ["HF_HOME"] = _HF_HOME


def pytest_collection_finish(session):
    """Keep the collector off what collection made.

    The library calls gc.collect() where it drops a large tensor (after each
    layer it converts, after each locked-scale store), and a full collection
    walks every object the process holds: after collection imported torch,
    transformers and every test module, that is a quarter of a second or
    more per call, and a test that stores many small layers spent most of
    its time there.  What is alive now (the imported modules, the collected
    tests) lives for the whole session; frozen, it is skipped by every later
    collection, which then only walks what the tests make.
    """
    gc.collect()
    gc.freeze()


def _seed(name):
    """Seed torch's and Python's global generators from `name`.

    torch seeds itself anew in every process, so whatever a test or fixture
    draws without a generator of its own would differ on every run; seeded
    here by its own name, it is the same on every run, whatever ran before it
    in the worker, the worker count or the tests selected.
    """
    seed = zlib.crc32(name.encode())
    torch.manual_seed(seed)
    random.seed(seed)


@pytest.hookimpl(wrapper=True)
def pytest_fixture_setup(fixturedef, request):
    # A fixture of any scope draws the same numbers whichever test sets it up.
    _seed(fixturedef.argname)
    return (yield)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    # After the fixtures: the test's own draws do not depend on how many of
    # them (a module's fixture, say) this test happened to set up.
    _seed(item.nodeid)
    return (yield)


def pytest_unconfigure(config):
    shutil.rmtree(_HF_HOME, ignore_errors=True)


@pytest.fixture
def torch_threads():
    """torch.set_num_threads for one test: the thread count is restored after it."""
    threads = torch.get_num_threads()
    yield torch.set_num_threads
    torch.set_num_threads(threads)
