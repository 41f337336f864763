"""Conversion and streaming stores give memory back as they go, and pay for a
full garbage collection only where one frees something (its cost grows with
every object the program holds)."""

import gc
import types
import weakref

import pytest
import torch
import torch.nn as nn

import norax.kvq_trainable as kt
from layer_kinds import layer_from, run_backward
from norax.kvq_trainable import make_kvq_trainable


@pytest.fixture
def full_collections():
    """The generation-2 collections made during the test, with automatic
    collection switched off so that only those asked for are counted."""
    made = []

    def note(phase, info):
        if phase == "start" and info["generation"] == 2:
            made.append(info)

    enabled = gc.isenabled()
    gc.disable()
    gc.callbacks.append(note)
    yield made
    gc.callbacks.remove(note)
    if enabled:
        gc.enable()


@pytest.fixture(params=["on", "off"])
def collector(request, monkeypatch):
    """The collector as the converter sees it: on or off.  It stays off
    (see `full_collections`), so that the collections counted are the
    converter's own."""
    on = request.param == "on"
    seen = dict(vars(gc), isenabled=lambda: on)
    monkeypatch.setattr(kt.conversion, "gc", types.SimpleNamespace(**seen))
    return on


def in_a_cycle(layer):
    """`layer` referred to by its own weight: only a collection frees it."""
    layer.weight.owner = layer
    return layer


def in_a_cycle_through_a_load_hook(layer):
    """`layer` referred to by a state-dict load hook of its own, which its
    converted layer does not take."""
    layer.register_load_state_dict_post_hook(lambda module, keys, layer=layer: None)
    return layer


def model_of_every_kind(wrapped):
    """A model holding one candidate of every kind, the ones named in
    `wrapped` passed through their wrapper; returns it and weak references to
    each layer's own tensors but its bias (which its converted layer keeps)."""
    Conv1D = pytest.importorskip("transformers.pytorch_utils").Conv1D
    model = nn.Sequential()
    model.add_module("embedding", nn.Embedding(64, 32))
    model.add_module("linear", nn.Linear(32, 64))
    model.add_module("normed", nn.utils.weight_norm(nn.Linear(64, 32)))
    model.add_module("conv1d", nn.Conv1d(4, 32, 3))
    model.add_module("conv2d", nn.Conv2d(4, 32, 3))
    model.add_module("conv_transpose2d", nn.ConvTranspose2d(32, 4, 3))
    model.add_module("Conv1D", Conv1D(64, 32))
    for name, wrap in wrapped.items():
        wrap(getattr(model, name))
    weights = {name: [weakref.ref(t) for key, t in vars(layer).items() if key == "weight"]
               + [weakref.ref(p) for key, p in layer.named_parameters() if key != "bias"]
               for name, layer in model.named_children()}
    return model, weights


def float_bytes(model):
    return {name: layer.weight.nelement() * layer.weight.element_size()
            for name, layer in model.named_children()}


def watch_conversions(monkeypatch, weights, sizes, held=()):
    """Before each conversion, the float bytes of the layers already
    replaced whose weights are still alive, but those of `held`."""
    outstanding = []
    convert = kt._convert_layer
    names = list(weights)

    def watched(child, layer_type, error_bits):
        done = names[:len(outstanding)]
        outstanding.append(sum(sizes[name] for name in done if name not in held
                               and any(ref() is not None for ref in weights[name])))
        return convert(child, layer_type, error_bits)

    monkeypatch.setattr(kt.conversion, "_convert_layer", watched)
    return outstanding


@pytest.mark.parametrize("wrapped, collections", [
    pytest.param({}, 0, id="no cycles"),
    pytest.param({"embedding": in_a_cycle_through_a_load_hook}, 1, id="a load hook holding it"),
    pytest.param({"linear": in_a_cycle, "conv2d": in_a_cycle}, 1, id="two layers in cycles"),
    pytest.param({name: in_a_cycle for name in ("embedding", "linear", "normed", "conv1d",
                                                "conv2d", "conv_transpose2d", "Conv1D")},
                 3, id="every layer in a cycle"),
])
def test_replaced_layers_in_cycles_are_given_back_as_the_conversion_goes(
        monkeypatch, full_collections, collector, wrapped, collections):
    """A replaced layer in a reference cycle waits for a collection, which
    runs once those waiting pass a quarter of the model's float weights:
    never more than that (and one layer) is outstanding, all is given back
    by the end, and a layer that no cycle holds costs none."""
    model, weights = model_of_every_kind(wrapped)
    sizes = float_bytes(model)
    outstanding = watch_conversions(monkeypatch, weights, sizes)
    make_kvq_trainable(model, min_params=0, verbose=False)
    assert max(outstanding) <= sum(sizes.values()) / 4 + max(sizes.values())
    assert all(ref() is None for refs in weights.values() for ref in refs)
    assert len(full_collections) == collections


def watched_by_a_gradient_monitor(layer):
    """`layer` held by a hook on its own weight, as a gradient monitor holds it."""
    layer.weight.register_hook(lambda grad, layer=layer: grad)
    return layer


@pytest.mark.parametrize("held, wide", [(0, False), (5, False), (31, False), (0, True)],
                         ids=["the first", "the sixth", "the last", "one beyond a quarter"])
def test_layers_in_cycles_are_given_back_while_the_caller_holds_one(
        monkeypatch, capsys, full_collections, collector, held, wide):
    """However large the layer the caller holds, the layers in cycles beside
    it never hold more than a quarter of the model (and a layer)."""
    model = nn.Sequential(*(watched_by_a_gradient_monitor(
        nn.Linear(64, 1024 if wide and i == held else 64)) for i in range(32)))
    kept = model[held]
    weights = {name: [weakref.ref(layer.weight)] for name, layer in model.named_children()}
    sizes = float_bytes(model)
    outstanding = watch_conversions(monkeypatch, weights, sizes, held=(str(held),))
    make_kvq_trainable(model, min_params=0)
    assert sizes[str(held)] > sum(sizes.values()) / 4 if wide else True
    assert max(outstanding) <= sum(sizes.values()) / 4 + sizes["1"]
    alive = [name for name, refs in weights.items() if refs[0]() is not None]
    assert alive == [str(held)] and kept.weight is weights[str(held)][0]()
    assert 1 <= len(full_collections) <= 6
    # the summary names the layer the caller holds, and only that one
    assert capsys.readouterr().out.splitlines()[-1] == (
        "  Replaced layers still referenced, whose float weights stay in memory while those "
        "references live: %d" % held)


def test_a_layer_held_only_by_a_weight_still_to_convert_is_not_named(capsys, full_collections,
                                                                    collector):
    """A tied embedding in a cycle outlives the collection made before its
    head converts (the head holds their weight), and is freed after it: it
    is given back, and not named as held."""
    model = nn.Sequential(nn.Embedding(64, 32), nn.Linear(32, 64))
    model[1].weight = model[0].weight
    list(map(watched_by_a_gradient_monitor, model))
    layers = [weakref.ref(layer) for layer in model]
    make_kvq_trainable(model, min_params=0)
    assert [ref() for ref in layers] == [None, None] and len(full_collections) >= 2
    assert "still referenced" not in capsys.readouterr().out


def weights_in_a_list_cycle(model):
    cycle = [layer.weight for layer in model]
    cycle.append(cycle)


def an_optimizer_dropped_after_its_first_step(model):
    optimizer = torch.optim.Adam(model.parameters())
    model(torch.randn(3, 32)).square().sum().backward()
    optimizer.step()


@pytest.mark.parametrize("garbage", [weights_in_a_list_cycle,
                                     an_optimizer_dropped_after_its_first_step])
def test_weights_held_by_garbage_without_the_layer_are_given_back(full_collections, collector,
                                                                   garbage):
    """With the collector off, garbage that holds the weights but not the
    layers (a reference cycle) frees them by the end of the conversion, in
    one collection; with it on, the collector frees them in its time."""
    model = nn.Sequential(nn.Linear(32, 64), nn.Linear(64, 32), nn.Linear(32, 32))
    garbage(model)
    weights = [weakref.ref(layer.weight) for layer in model]
    make_kvq_trainable(model, min_params=0, verbose=False)
    if collector:
        assert full_collections == []
        return
    assert all(ref() is None for ref in weights)
    # whether an optimizer leaves a cycle depends on what torch set up before
    assert len(full_collections) <= 1


def its_output(model):
    return model(torch.randn(3, 32))


def an_optimizer(model):
    return torch.optim.AdamW(model.parameters())


def its_layers(model):
    return list(model)


@pytest.mark.parametrize("hold, collections_on, collections_off", [
    pytest.param(its_output, 0, 1, id="the float output kept"),
    pytest.param(an_optimizer, 0, 1, id="an optimizer built before"),
    pytest.param(its_layers, 4, 4, id="a list of the layers kept"),
])
def test_weights_the_caller_holds_cost_no_collection_per_layer(full_collections, collector, hold,
                                                                collections_on, collections_off):
    """Converting while the caller holds the float weights costs what
    converting without does: the collections made do not grow with the
    layers (tensors alive without their layer cost none, and with the
    collector off one at the end gives back what garbage might hold; held
    layers cost one per quarter of the model, after which they count no
    more, and one at the end tells them from garbage)."""
    model = nn.Sequential(*(nn.Linear(32, 32) for _ in range(24)))
    held = hold(model)
    weights = [weakref.ref(layer.weight) for layer in model]
    make_kvq_trainable(model, min_params=0, verbose=False)
    assert len(full_collections) == (collections_on if collector else collections_off)
    assert all(ref() is not None for ref in weights)
    del held


def live_tensors():
    return sum(1 for obj in gc.get_objects() if isinstance(obj, torch.Tensor))


@pytest.mark.parametrize("kind", ["linear", "embedding"])
def test_a_streaming_update_of_locked_chunks_leaves_nothing_to_collect(monkeypatch,
                                                                         full_collections,
                                                                         kind):
    # the layer of 64 x 48 weights takes the row-chunked locked-scale store
    monkeypatch.setattr(kt, "_CHUNKED_STORE_MIN_NUMEL", 10)
    monkeypatch.setattr(kt, "_PER_WEIGHT_STATE_MAX_NUMEL", 10)
    stores = []
    monkeypatch.setattr(kt.layers, "_store_chunked",
                        lambda *args, store=kt._store_chunked: stores.append(1) or store(*args))
    torch.manual_seed(15)
    layer = layer_from(kind, torch.distributions.StudentT(3.0).sample((64, 48)) * 0.05)
    layer.enable_streaming_training()
    run_backward(layer, 0)
    assert layer.update_from_gradient(0.02)   # the update state exists from here on
    before = live_tensors()
    for seed in (1, 2):
        run_backward(layer, seed)
        assert layer.update_from_gradient(0.02)
    assert len(stores) == 3 and full_collections == []
    # the stores' temporaries and the replaced buffers went with their last reference
    assert live_tensors() == before
