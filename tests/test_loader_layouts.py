"""The loader on the layouts transformers gives its causal language models:
heads tied to the embedding under other names, checkpoints whose names are
not the modules', mixtures of experts, models left without parameters, and
folders saved from quantized models.

Every checkpoint is made here from a tiny model whose every parameter is
perturbed (a bias left at zero would hide a lost one).
"""

import ast
import copy
import json
import os
import re

import pytest
import torch
import torch.nn as nn
from safetensors.torch import load_file, save_file
from transformers import AutoConfig, AutoModelForCausalLM, PreTrainedModel
from transformers.modeling_outputs import CausalLMOutput
from transformers.pytorch_utils import Conv1D

import norax.kvq_loader as L
from norax.kvq_trainable import KVQTrainableEmbedding, KVQTrainableLinear, make_kvq_trainable
from test_loader_load import (BIN_INDEX, INDEX, TinyConfig, hand_made, load,  # noqa: F401
                              logits, perturbed, probed, read_checkpoint, reference_layer,
                              relative_error, same_buffers, written)

# ---- an architecture of our own that ties every kind of tensor ------------------------

class TiedConfig(TinyConfig):
    model_type = "norax-tied"


class TiedBlock(nn.Module):
    def __init__(self, hidden):
        super().__init__()
        self.fc = nn.Linear(hidden, hidden)
        self.norm = nn.LayerNorm(hidden)

    def forward(self, h):
        return self.norm(h + torch.tanh(self.fc(h)))


class ShiftedEmbedding(nn.Embedding):
    """An embedding whose class has its own forward: it stays dense."""

    def forward(self, input_ids):
        return super().forward(input_ids) + 1.0


class HalvedLinear(nn.Linear):
    """A linear layer whose class has its own forward: it stays dense."""

    def forward(self, x):
        return 0.5 * super().forward(x)


class TiedForCausalLM(PreTrainedModel):
    config_class = TiedConfig
    _tied_weights_keys = {
        "lm_head.weight": "embed.weight",                           # a head: a copy
        "b.fc.weight": "a.fc.weight", "b.fc.bias": "a.fc.bias",     # a whole layer: shared
        "c.fc.weight": "a.fc.weight",                               # its own bias: a copy
        "b.norm.weight": "a.norm.weight", "b.norm.bias": "a.norm.bias",  # dense: one tensor
        "e.weight": "d.weight",                                     # a linear layer of a Conv1D
        "shift_head.weight": "shift.weight",                        # a layer of a dense table
        "halved.weight": "a.fc.weight",                             # a dense copy of a layer
    }

    def __init__(self, config):
        super().__init__(config)
        hidden, vocab = config.hidden_size, config.vocab_size
        self.embed = nn.Embedding(vocab, hidden)
        self.shift = ShiftedEmbedding(vocab, hidden)
        self.a, self.b, self.c = TiedBlock(hidden), TiedBlock(hidden), TiedBlock(hidden)
        self.d = Conv1D(hidden, hidden)
        self.e = nn.Linear(hidden, hidden, bias=False)
        self.halved = HalvedLinear(hidden, hidden, bias=False)
        self.lm_head = nn.Linear(hidden, vocab, bias=False)
        self.shift_head = nn.Linear(hidden, vocab, bias=False)
        self.post_init()

    def forward(self, input_ids, **kwargs):
        h = self.c(self.b(self.a(self.embed(input_ids) + self.shift(input_ids))))
        h = self.halved(self.e(torch.tanh(self.d(h))))
        return CausalLMOutput(logits=self.lm_head(h) + self.shift_head(h))


AutoConfig.register("norax-tied", TiedConfig, exist_ok=True)
AutoModelForCausalLM.register(TiedConfig, TiedForCausalLM, exist_ok=True)


# Sizes of a tiny model of each type (vocabulary 64, width 32, two layers).
SIZES = {
    "norax-tied": dict(hidden_size=48),
    "bloom": dict(hidden_size=32, n_layer=2, n_head=4),
    "falcon": dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4),
    "opt": dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4, ffn_dim=64,
                word_embed_proj_dim=32, max_position_embeddings=32),
    "ctrl": dict(n_embd=32, n_layer=2, n_head=4, dff=64, n_positions=32),
    "openai-gpt": dict(n_embd=32, n_layer=2, n_head=4, n_positions=32),
    "mamba": dict(hidden_size=32, num_hidden_layers=2, state_size=4, expand=2, conv_kernel=2,
                  time_step_rank=4),
    "biogpt": dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4,
                   intermediate_size=64, max_position_embeddings=32),
    "gpt_neox": dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4,
                     intermediate_size=64, max_position_embeddings=32),
    "rwkv": dict(hidden_size=32, num_hidden_layers=2, attention_hidden_size=32,
                 intermediate_size=64, context_length=32),
    "bert": dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4,
                 intermediate_size=64, max_position_embeddings=32, is_decoder=True),
    "gptj": dict(n_embd=32, n_layer=2, n_head=4, n_positions=32, rotary_dim=4),
    "llama": dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4,
                  num_key_value_heads=2, intermediate_size=64, max_position_embeddings=32),
    "olmo": dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4,
                 intermediate_size=64, max_position_embeddings=32),
    "mixtral": dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4,
                    num_key_value_heads=2, intermediate_size=64, num_local_experts=4,
                    num_experts_per_tok=2, max_position_embeddings=32),
    "qwen2_moe": dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4,
                      num_key_value_heads=2, intermediate_size=64, moe_intermediate_size=32,
                      shared_expert_intermediate_size=32, num_experts=4, num_experts_per_tok=2,
                      max_position_embeddings=32),
    "granitemoe": dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4,
                       num_key_value_heads=2, intermediate_size=64, num_local_experts=4,
                       num_experts_per_tok=2, max_position_embeddings=32),
    "hrm_text": dict(hidden_size=32, intermediate_size=64, num_hidden_layers=2,
                     num_layers_per_stack=1, num_attention_heads=4, head_dim=8,
                     max_position_embeddings=32, H_cycles=1, L_cycles=1),
    "prophetnet": dict(hidden_size=32, encoder_ffn_dim=64, decoder_ffn_dim=64,
                       num_encoder_layers=1, num_decoder_layers=1, num_encoder_attention_heads=4,
                       num_decoder_attention_heads=4, max_position_embeddings=32, ngram=2),
    # Two shared transformer blocks (num_mem_blocks), the first of them run twice.
    "zamba2": dict(hidden_size=32, num_hidden_layers=4, num_attention_heads=4,
                   intermediate_size=64, mamba_d_state=8, n_mamba_heads=8,
                   max_position_embeddings=32, num_mem_blocks=2, use_mem_rope=True,
                   layers_block_type=["linear_attention", "hybrid", "hybrid", "hybrid"],
                   use_shared_attention_adapter=True, adapter_rank=4),
    "reformer": dict(hidden_size=32, num_attention_heads=2, attention_head_size=16,
                     feed_forward_size=64, attn_layers=["local", "lsh"], axial_pos_shape=[4, 8],
                     axial_pos_embds_dim=[16, 16], max_position_embeddings=32, is_decoder=True,
                     # LSH chunks as long as the 12 tokens the tests feed: the
                     # buckets then only order one chunk, so a value near a
                     # bucket boundary cannot make the quantized model attend
                     # elsewhere than the float one (it did at chunks of 4).
                     local_attn_chunk_length=4, lsh_attn_chunk_length=12, num_buckets=4,
                     num_hashes=1, hash_seed=0),
    "xglm": dict(d_model=32, num_layers=2, attention_heads=4, ffn_dim=64,
                 max_position_embeddings=32),
    "codegen": dict(n_embd=32, n_layer=2, n_head=4, n_positions=32, rotary_dim=4),
    # Float buffers that save_pretrained writes (an activation's beta and eps, a layer scale).
    "apertus": dict(hidden_size=32, intermediate_size=64, num_hidden_layers=2,
                    num_attention_heads=4, num_key_value_heads=2, max_position_embeddings=32),
    "gemma4_text": dict(hidden_size=32, intermediate_size=64, num_hidden_layers=2,
                        num_attention_heads=4, num_key_value_heads=2, head_dim=8,
                        global_head_dim=8, max_position_embeddings=32,
                        vocab_size_per_layer_input=64, hidden_size_per_layer_input=8,
                        layer_types=["sliding_attention", "full_attention"]),
    # Integer and boolean buffers, now non-persistent, that older checkpoints hold.
    "roberta": dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4,
                    intermediate_size=64, max_position_embeddings=40, is_decoder=True),
    "gpt_neo": dict(hidden_size=32, num_layers=2, num_heads=4, window_size=8,
                    attention_types=[[["global", "local"], 1]], max_position_embeddings=32),
    "xlm": dict(emb_dim=32, n_layers=2, n_heads=4, max_position_embeddings=32),
}


def tiny_config(model_type, tied):
    return AutoConfig.for_model(model_type, vocab_size=64, tie_word_embeddings=tied,
                                bos_token_id=1, eos_token_id=2, pad_token_id=0,
                                **SIZES[model_type])


class Models:
    """Float models (perturbed) and their checkpoint folders, made on first use.

    Forms: "single" (save_pretrained, one safetensors file), "sharded"
    (save_pretrained in shards, with an index), "bin" (the same tensors in
    one pytorch_model.bin) and "sharded-bin" (the shards as .bin files, with
    their index), all holding what transformers writes.
    """

    def __init__(self, root):
        self.root = root
        self.models = {}
        self.folders = {}

    def model(self, model_type, tied=True):
        key = (model_type, tied)
        if key not in self.models:
            # Seeded by the model, not by how many models this process made
            # before: which tests a worker runs, and in which order, differs
            # from run to run.
            seed = 2 * list(SIZES).index(model_type) + tied
            self.models[key] = perturbed(tiny_config(model_type, tied), seed=seed)
        return self.models[key]

    def folder(self, model_type, tied=True, form="single"):
        key = (model_type, tied, form)
        if key not in self.folders:
            model = self.model(model_type, tied)
            folder = self.root / "-".join([model_type, str(tied), form])
            if form.startswith("sharded"):
                # About four shards: each costs the loader a garbage collection.
                size = sum(t.numel() * t.element_size() for t in model.state_dict().values())
                model.save_pretrained(folder, max_shard_size=size // 4)
            else:
                model.save_pretrained(folder)
            if form == "bin":
                tensors = load_file(folder / "model.safetensors")
                os.remove(folder / "model.safetensors")
                torch.save(tensors, folder / "pytorch_model.bin")
            if form == "sharded-bin":
                as_bin(folder)
            self.folders[key] = folder
        return self.folders[key]


def as_bin(folder):
    """Turn a sharded safetensors checkpoint into .bin shards with their index."""
    index = json.loads((folder / INDEX).read_text())
    for shard in sorted(set(index["weight_map"].values())):
        torch.save(load_file(folder / shard), folder / shard.replace(".safetensors", ".bin"))
        os.remove(folder / shard)
    index["weight_map"] = {name: shard.replace(".safetensors", ".bin")
                           for name, shard in index["weight_map"].items()}
    (folder / BIN_INDEX).write_text(json.dumps(index))
    os.remove(folder / INDEX)


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    return Models(tmp_path_factory.mktemp("layouts"))


def path_of(model, module):
    return next(name for name, m in model.named_modules() if m is module)


# ---- heads tied to the embedding -------------------------------------------------

# (model type, checkpoint form)
TIED = [
    ("bloom", "single"), ("falcon", "single"), ("opt", "single"), ("ctrl", "single"),
    ("openai-gpt", "single"), ("mamba", "single"), ("biogpt", "single"), ("gpt_neox", "single"),
    ("rwkv", "single"), ("bert", "single"), ("gptj", "single"),
    ("gpt_neox", "sharded"), ("ctrl", "bin"), ("bert", "sharded"), ("rwkv", "bin"),
]


@pytest.mark.parametrize("model_type, form", TIED)
def test_a_tied_head_is_rebuilt_from_the_embedding(models, capsys, model_type, form):
    """The model's own get_output_embeddings() names the head, whatever its
    path; it becomes a separate quantized copy of the quantized embedding and
    keeps the bias the checkpoint (or transformers' tie) gives it."""
    folder = models.folder(model_type, form=form)
    float_model = models.model(model_type)
    head_path = path_of(float_model, float_model.get_output_embeddings())
    assert head_path + ".weight" not in read_checkpoint(folder)
    capsys.readouterr()
    model = load(folder, error_bits=8, verbose=True)
    creating = [line for line in capsys.readouterr().out.splitlines()
                if "embedding weights" in line]
    assert creating == [f"  Creating {head_path} from embedding weights"]
    head, embedding = model.get_output_embeddings(), model.get_input_embeddings()
    assert isinstance(head, KVQTrainableLinear) and path_of(model, head) == head_path
    assert same_buffers(head, reference_layer(KVQTrainableLinear, embedding._dequantize(), 8))
    float_bias = float_model.get_output_embeddings().bias
    if float_bias is None:
        assert head.bias is None
    else:
        assert torch.equal(head.bias, float_bias) and head.bias.abs().min() > 0
    if model_type == "bert":
        # transformers ties the decoder's bias to the prediction layer's: one parameter.
        assert head.bias is model.cls.predictions.bias
    assert relative_error(model, float_model) < 5e-3


@pytest.mark.parametrize("model_type", ["bloom", "rwkv", "bert", "gptj"])
def test_an_untied_head_is_the_checkpoints(models, capsys, model_type):
    folder = models.folder(model_type, tied=False)
    float_model = models.model(model_type, tied=False)
    head_path = path_of(float_model, float_model.get_output_embeddings())
    capsys.readouterr()
    model = load(folder, error_bits=8, verbose=True)
    assert "from embedding weights" not in capsys.readouterr().out
    head = model.get_output_embeddings()
    assert same_buffers(head, reference_layer(KVQTrainableLinear,
                                              read_checkpoint(folder)[head_path + ".weight"], 8))
    assert relative_error(model, float_model) < 5e-3


# ---- every tie the model declares ---------------------------------------------------------

QUANTIZED = (KVQTrainableLinear, KVQTrainableEmbedding)
FORMS = ["single", "sharded", "bin", "sharded-bin"]


def creating_lines(out):
    return [line for line in out.splitlines() if line.startswith("  Creating ")]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("model_type, created", [
    ("norax-tied", ["lm_head from embedding", "c.fc from a.fc", "e from d",
                    "shift_head from embedding"]),
    ("zamba2", ["lm_head from embedding"]),
    ("prophetnet", ["lm_head from embedding"]),
])
def test_every_declared_tie_is_followed(models, capsys, model_type, created, form):
    """The tensors of a tie that the checkpoint leaves out are made from the
    one it holds: a layer alike its source (bias tied too) is the source's
    quantized layer itself, as the float model computes both with one
    weight; any other layer (a head, a layer with a bias of its own, one of
    another orientation) a quantized copy of the source's weight (decoded
    where it is quantized), with its own bias; a dense tensor the source's
    tensor itself, or the decoded weight of a quantized source."""
    float_model = models.model(model_type)
    ties = float_model.all_tied_weights_keys
    folder = models.folder(model_type, form=form)
    saved = read_checkpoint(folder)
    assert len(ties) >= 2 and not set(ties) & set(saved)
    shards = [f for f in os.listdir(folder) if f.endswith((".safetensors", ".bin"))]
    assert (len(shards) > 1) == form.startswith("sharded")
    capsys.readouterr()
    model = load(folder, error_bits=8, verbose=True)
    assert creating_lines(capsys.readouterr().out) == [
        f"  Creating {line} weights" for line in created]
    copies = {line.split(" from ")[0] for line in created}
    for target, source in ties.items():
        target_path, source_path = target.rpartition(".")[0], source.rpartition(".")[0]
        target_module, source_module = (model.get_submodule(target_path),
                                        model.get_submodule(source_path))
        quantized_source = source.endswith(".weight") and isinstance(source_module, QUANTIZED)
        if quantized_source:
            weight = source_module._dequantize()
            if isinstance(float_model.get_submodule(source_path), Conv1D):
                weight = weight.t()   # the float model's tensor, which the linear layer holds
        else:
            weight = model.get_parameter(source)
        if target_path in copies:
            layer = target_module
            assert same_buffers(layer, reference_layer(type(layer), weight, 8)), target
            if layer.bias is not None:
                assert torch.equal(layer.bias, saved[target_path + ".bias"])
        elif target.endswith(".weight") and isinstance(target_module, QUANTIZED):
            assert target_module is source_module, target
        elif quantized_source:
            assert torch.equal(model.get_parameter(target), weight), target
        else:
            assert model.get_parameter(target) is model.get_parameter(source), target
    assert relative_error(model, float_model) < 5e-3


def test_a_shared_tied_layer_trains_as_the_float_models_one_weight(models):
    """In shadow mode the layer Zamba2's shared blocks share gets the gradient
    of both its places, as the float model's one weight does (a copy would
    get the share of one place)."""
    float_model = copy.deepcopy(models.model("zamba2"))
    model = load(models.folder("zamba2"), error_bits=8)
    for layer in model.modules():
        if isinstance(layer, QUANTIZED):
            layer.enable_training()
    ids = torch.randint(3, 64, (2, 12), generator=torch.Generator().manual_seed(0))
    for each in (model, float_model):
        each.eval()
        each(ids).logits.square().mean().backward()
    for path in ("model.layers.1.shared_transformer.self_attn.q_proj",
                 "model.layers.1.shared_transformer.feed_forward.down_proj"):
        got = model.get_submodule(path)._shadow_weight.grad.float()
        want = float_model.get_submodule(path).weight.grad
        assert ((got - want).norm() / want.norm()).item() < 0.02, path


def test_a_tied_embedding_is_made_from_the_head_the_checkpoint_holds(models, tmp_path, capsys):
    """Where the checkpoint holds the target of a declared tie and not its
    source, the source is made from the target, as transformers ties them."""
    float_model = models.model("llama", tied=True)
    tensors = {n: t for n, t in float_model.state_dict().items()
               if n != "model.embed_tokens.weight"}
    folder = hand_made(tmp_path, float_model.config, {"a.safetensors": tensors})
    capsys.readouterr()
    model = load(folder, error_bits=8, verbose=True)
    assert creating_lines(capsys.readouterr().out) == [
        "  Creating model.embed_tokens from lm_head weights"]
    assert same_buffers(model.model.embed_tokens,
                        reference_layer(KVQTrainableEmbedding, model.lm_head._dequantize(), 8))
    assert relative_error(model, float_model) < 5e-3


@pytest.mark.parametrize("form", ["single", "sharded-bin"])
@pytest.mark.parametrize("model_type, kept, one, created", [
    # ProphetNet's decoder embedding is tied to the model's, and the head to both.
    ("prophetnet", "lm_head.weight",
     ["prophetnet.word_embeddings", "prophetnet.decoder.word_embeddings"],
     ["prophetnet.word_embeddings from lm_head"]),
    ("prophetnet", "prophetnet.decoder.word_embeddings.weight",
     ["prophetnet.word_embeddings", "prophetnet.decoder.word_embeddings"],
     ["lm_head from embedding"]),
    # A dense source: the two layers alike (bias tied too) are one; c.fc has its own bias.
    ("norax-tied", "halved.weight", ["a.fc", "b.fc"], ["a.fc from halved", "c.fc from halved"]),
])
def test_tied_layers_stay_one_whichever_end_the_checkpoint_holds(models, tmp_path, capsys,
                                                                 model_type, kept, one, created,
                                                                 form):
    """Where the checkpoint holds another tensor of a tie than the declared
    source, the layers of the tie alike each other are still one layer: a
    layer made from the held tensor serves the layers made after it."""
    float_model = models.model(model_type)
    ties = float_model.all_tied_weights_keys
    tie = {kept} | {target for target, source in ties.items() if kept in (target, source)}
    tie |= {source for target, source in ties.items() if target in tie}
    tie |= {target for target, source in ties.items() if source in tie}
    # As save_pretrained writes it (no target of a tie), but for the tie of `kept`.
    state = float_model.state_dict()
    tensors = {n: t.clone() for n, t in state.items() if n not in ties and n not in tie}
    tensors[kept] = state[kept].clone()
    folder = written(tmp_path, float_model.config, tensors, form)
    capsys.readouterr()
    model = load(folder, error_bits=8, verbose=True)
    made = [line for line in creating_lines(capsys.readouterr().out)
            if line.split()[1] + ".weight" in tie]
    assert made == [f"  Creating {line} weights" for line in created]
    layers = [model.get_submodule(path) for path in one]
    assert isinstance(layers[0], QUANTIZED) and all(layer is layers[0] for layer in layers)
    assert relative_error(model, float_model) < 5e-3


def every_name(state):
    """Every tensor under every name, as torch.save(model.state_dict()) holds them."""
    return dict(state)


def every_name_backwards(state):
    """Every name, in reverse order: in shards, a target read before its source."""
    return dict(reversed(state.items()))


def bias_at_its_target(state):
    """save_pretrained's form but for BERT's prediction bias, held under the
    name of its tie's target (the head's bias) alone."""
    tensors = {n: t for n, t in state.items()
               if n not in ("cls.predictions.decoder.weight", "cls.predictions.bias")}
    tensors["cls.predictions.decoder.bias"] = state["cls.predictions.bias"]
    return tensors


def another_value(name):
    """Every name, with `name` holding a value of its own."""
    return lambda state: dict(state, **{name: state[name] + 0.25})


def one_tensor_holders(model):
    """Lists of the names of the tensors that one parameter holds in `model`
    (a float model), split by the kind of layer whose weight it is: a head
    tied to its embedding is a layer of its own in a quantized model."""
    groups = {}
    for name, parameter in model.named_parameters(remove_duplicate=False):
        module = model.get_submodule(name.rpartition(".")[0])
        kind = type(module) if isinstance(module, (nn.Linear, nn.Embedding)) else None
        groups.setdefault((id(parameter), kind if name.endswith(".weight") else None),
                          []).append(name)
    return list(groups.values())


def holder(model, name):
    """The object that holds tensor `name` of a loaded model: its quantized
    layer for a quantized weight, else the tensor."""
    path, _, attr = name.rpartition(".")
    module = model.get_submodule(path)
    return module if attr == "weight" and isinstance(module, QUANTIZED) else getattr(module, attr)


def assert_held_as(model, groups):
    """Each group of names is held by one object, and no two groups by one."""
    held = [{id(holder(model, name)) for name in names} for names in groups]
    assert all(len(ids) == 1 for ids in held), [g for g, i in zip(groups, held) if len(i) > 1]
    assert len(set().union(*held)) == len(groups)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("model_type, tensors", [
    ("zamba2", every_name),         # the shared transformer blocks
    ("prophetnet", every_name),     # the two word embeddings, and the head
    ("prophetnet", every_name_backwards),
    ("bert", every_name),           # the prediction bias, and the head
    ("bert", bias_at_its_target),
    # Both ends with different values: transformers leaves them untied.
    ("bert", another_value("cls.predictions.decoder.bias")),
    ("prophetnet", another_value("prophetnet.decoder.word_embeddings.weight")),
], ids=["zamba2", "prophetnet", "prophetnet-backwards", "bert", "bert-bias-at-its-target",
        "bert-bias-apart", "prophetnet-embedding-apart"])
def test_tensors_from_pretrained_ties_stay_one_whichever_names_the_checkpoint_holds(
        models, tmp_path, capsys, model_type, tensors, form):
    """Whichever ends of its ties the checkpoint holds, the loaded model ties
    what from_pretrained ties (one quantized layer, or one parameter, in
    each place; a head beside its embedding aside) and leaves apart what it
    leaves apart, before and after a training step."""
    float_model = models.model(model_type)
    state = float_model.state_dict()
    if not form.endswith("bin"):    # safetensors holds no tensors sharing memory
        state = {n: t.clone() for n, t in state.items()}
    folder = written(tmp_path, float_model.config, tensors(state), form)
    reference = AutoModelForCausalLM.from_pretrained(folder, dtype=torch.float32)
    groups = one_tensor_holders(reference)
    capsys.readouterr()
    model = load(folder, error_bits=8, verbose=True)
    untied = [line for line in capsys.readouterr().out.splitlines() if "Not tying" in line]
    assert model.all_tied_weights_keys == reference.all_tied_weights_keys
    assert len(untied) == len(float_model.all_tied_weights_keys) - len(
        reference.all_tied_weights_keys)
    assert_held_as(model, groups)
    assert relative_error(model, reference) < 5e-3
    # One step: a streaming update of the quantized layers, SGD on the rest.
    layers = {id(m): m for m in model.modules() if isinstance(m, QUANTIZED)}.values()
    for layer in layers:
        layer.enable_streaming_training()
    model(torch.randint(3, 64, (2, 12))).logits.square().mean().backward()
    for layer in layers:
        layer.update_from_gradient(1e-2)
    torch.optim.SGD([p for p in model.parameters() if p.grad is not None], lr=0.1).step()
    assert_held_as(model, groups)


# ---- buffers the checkpoint does not hold ---------------------------------------------------

@pytest.mark.parametrize("model_type, form, torch_dtype", [
    ("reformer", "single", torch.float16),       # mask values: -1e9 is -inf in float16
    ("reformer", "sharded-bin", "auto"),
    ("xglm", "single", torch.float16),           # a sinusoidal table
    ("xglm", "bin", torch.bfloat16),
    ("xglm", "sharded", torch.float64),
    ("codegen", "sharded", torch.float16),       # rotary tables
    ("gptj", "bin", None),
    ("gptj", "single", "bfloat16"),
])
def test_buffers_are_the_float32_models(models, model_type, form, torch_dtype):
    """Whatever dtype the configuration is to record, every buffer the
    checkpoint does not hold is the float32 model's, bit for bit and in its
    dtype, and the model computes as that model does."""
    folder = models.folder(model_type, tied=False, form=form)
    reference = AutoModelForCausalLM.from_pretrained(folder, dtype=torch.float32)
    model = load(folder, error_bits=8, torch_dtype=torch_dtype)
    recorded = {"auto": torch.float32, "bfloat16": torch.bfloat16}.get(torch_dtype, torch_dtype)
    assert model.config.dtype == recorded
    buffers = dict(model.named_buffers())
    expected = dict(reference.named_buffers())
    assert any(t.is_floating_point() for t in expected.values())
    for name, tensor in expected.items():
        assert buffers[name].dtype == tensor.dtype and torch.equal(buffers[name], tensor), name
    assert torch.isfinite(logits(model)).all()
    assert relative_error(model, reference) < 5e-3


# ---- buffers the checkpoint holds ----------------------------------------------------------

@pytest.mark.parametrize("model_type, form", [
    ("apertus", "single"), ("apertus", "sharded-bin"), ("gemma4_text", "sharded"),
    ("gemma4_text", "bin"), ("roberta", "single"), ("gpt_neo", "sharded"),
    ("openai-gpt", "bin"), ("xlm", "sharded-bin"),
])
def test_buffers_the_checkpoint_holds_load_as_transformers_loads_them(models, tmp_path, capsys,
                                                                    model_type, form):
    """A persistent buffer takes the checkpoint's value in its own dtype and
    stays a buffer, out of the optimizer's reach; the entry of a
    non-persistent buffer (older checkpoints' position ids and masks,
    integer and boolean) or of a tensor the model does not hold (a plain
    attribute) is ignored and reported as transformers reports it."""
    float_model = models.model(model_type)
    state = float_model.state_dict()
    buffers = dict(float_model.named_buffers())
    persistent = [name for name in buffers if name in state]
    tensors = {name: t.clone() for name, t in state.items()}
    for name in persistent:
        # Their initial values (a beta of 0.5, a scale of 1) would hide a lost one.
        tensors[name] = tensors[name] * 0.75 + 0.0625
    # Values the model would compute wrongly with, had it taken them.
    tensors.update({name: torch.zeros_like(t) for name, t in buffers.items() if name not in state})
    extra = next(name for name, _ in float_model.named_modules() if name) + ".training"
    tensors[extra] = torch.ones(2)
    folder = written(tmp_path, float_model.config, tensors, form)
    reference, info = AutoModelForCausalLM.from_pretrained(folder, dtype=torch.float32,
                                                          output_loading_info=True)
    capsys.readouterr()
    model = load(folder, error_bits=8, verbose=True)
    unused = [line for line in capsys.readouterr().out.splitlines() if "were not used" in line]
    assert len(unused) == 1
    assert set(ast.literal_eval(unused[0].partition(": ")[2])) == set(info["unexpected_keys"])
    loaded, parameters = dict(model.named_buffers()), dict(model.named_parameters())
    for name, tensor in reference.named_buffers():
        assert name not in parameters, name
        assert loaded[name].dtype == tensor.dtype and torch.equal(loaded[name], tensor), name
    assert set(persistent) <= set(model.state_dict()) and not set(buffers) & set(parameters)
    assert all(not torch.equal(tensors[name], state[name]) for name in persistent)
    assert relative_error(model, reference) < 5e-3
    # One optimizer step over the parameters leaves every buffer as it was.
    model.train()
    model(torch.randint(3, 64, (2, 12))).logits.square().mean().backward()
    torch.optim.AdamW(model.parameters(), lr=0.1).step()
    assert all(torch.equal(loaded[name], tensor) for name, tensor in model.named_buffers()
               if name in loaded)


# ---- checkpoint names ----------------------------------------------------------------

@pytest.mark.parametrize("form", ["single", "sharded", "bin"])
def test_gpt_neox_head_written_as_embed_out(models, capsys, form):
    """transformers writes GPT-NeoX's `lm_head` as `embed_out`, and renames it back on load."""
    folder = models.folder("gpt_neox", tied=False, form=form)
    tensors = read_checkpoint(folder)
    assert "embed_out.weight" in tensors and "lm_head.weight" not in tensors
    capsys.readouterr()
    model = load(folder, error_bits=8, verbose=True)
    out = capsys.readouterr().out
    assert "were not used" not in out and "from embedding weights" not in out
    assert same_buffers(model.lm_head, reference_layer(KVQTrainableLinear,
                                                       tensors["embed_out.weight"], 8))
    assert relative_error(model, models.model("gpt_neox", tied=False)) < 5e-3


def renamed_copy(models, tmp_path, model_type, rename):
    """A one-file copy of `model_type`'s untied checkpoint with its names renamed."""
    tensors = read_checkpoint(models.folder(model_type, tied=False))
    return hand_made(tmp_path, models.model(model_type, tied=False).config,
                     {"model.safetensors": {rename(n): t for n, t in tensors.items()}}, index=None)


@pytest.mark.parametrize("model_type, rename", [
    # The module's own name, which transformers keeps as it is.
    ("gpt_neox", lambda n: n.replace("embed_out.", "lm_head.")),
    # Names older checkpoints give layer norms, renamed for every model.
    ("bert", lambda n: n.replace("LayerNorm.weight", "LayerNorm.gamma")
                        .replace("LayerNorm.bias", "LayerNorm.beta")),
])
def test_names_transformers_renames_load_alike(models, tmp_path, model_type, rename):
    folder = renamed_copy(models, tmp_path, model_type, rename)
    original = read_checkpoint(models.folder(model_type, tied=False))
    assert set(read_checkpoint(folder)) != set(original)
    state = load(folder).state_dict()
    expected = load(models.folder(model_type, tied=False)).state_dict()
    assert list(state) == list(expected)
    assert all(torch.equal(state[k], expected[k]) for k in state)


def test_a_mixture_of_experts_transformers_only_renames_loads(models):
    """GraniteMoE writes its experts fused, under other names: they load as
    the float32 parameters they are (a 3-D weight has no quantized layer)."""
    folder = models.folder("granitemoe", tied=False)
    tensors = read_checkpoint(folder)
    model = load(folder, error_bits=8)
    experts = model.model.layers[1].block_sparse_moe.experts
    assert torch.equal(experts.gate_up_proj,
                       tensors["model.layers.1.block_sparse_moe.input_linear.weight"])
    assert experts.gate_up_proj.dtype == torch.float32
    assert relative_error(model, models.model("granitemoe", tied=False)) < 5e-3


# ---- mixtures of experts and other converted layouts -----------------------------------

PER_EXPERT = ("The checkpoint at {folder} holds per-expert weights ({count} tensors such as "
              "{name!r}) that transformers fuses into one parameter per layer (such as "
              "{target!r}) when it loads them; load_kvq_model does not fuse them and does not "
              "load this checkpoint")
CONVERTED = ("The checkpoint at {folder} holds weights that transformers fuses or splits when "
             "it loads them ({count} tensors such as {name!r}, into parameters such as "
             "{target!r}); load_kvq_model does not convert them and does not load this "
             "checkpoint")
EXPERT = r"\.experts\.\d+\."
REFUSALS = {
    # (message, the names converted, the first of them, what it becomes)
    "mixtral": (PER_EXPERT, EXPERT, "model.layers.0.block_sparse_moe.experts.0.w1.weight",
                "model.layers.0.mlp.experts.gate_up_proj"),
    "qwen2_moe": (PER_EXPERT, EXPERT, "model.layers.0.mlp.experts.0.down_proj.weight",
                  "model.layers.0.mlp.experts.down_proj"),
    # Fused query/key/value and gate/up weights that transformers splits.
    "hrm_text": (CONVERTED, r"\.(gqkv|gate_up)_proj\.",
                 "model.H_module.layers.0.attn.gqkv_proj.weight",
                 "model.H_module.layers.0.self_attn.gate_proj.weight"),
}


@pytest.mark.parametrize("model_type, form", [
    ("mixtral", "single"), ("mixtral", "sharded"), ("mixtral", "bin"), ("mixtral", "sharded-bin"),
    ("qwen2_moe", "single"), ("qwen2_moe", "sharded"), ("qwen2_moe", "bin"),
    ("qwen2_moe", "sharded-bin"), ("hrm_text", "single"), ("hrm_text", "sharded-bin"),
])
def test_checkpoints_transformers_converts_are_refused_before_any_work(models, monkeypatch,
                                                                       model_type, form):
    folder = models.folder(model_type, form=form)
    message, pattern, name, target = REFUSALS[model_type]
    converted = [n for n in read_checkpoint(folder) if re.search(pattern, n)]
    reads, stores = [], []
    read_shard = L._read_shard
    monkeypatch.setattr(L, "_read_shard", lambda *a: reads.append(a[1]) or read_shard(*a))
    monkeypatch.setattr(L, "_codec_linear", lambda *a: stores.append(a))
    monkeypatch.setattr(L, "_codec_embedding", lambda *a: stores.append(a))
    with pytest.raises(ValueError) as info:
        load(folder)
    assert str(info.value) == message.format(folder=folder, count=len(converted), name=name,
                                             target=target)
    # A lone .bin file's names are known once it is read, an indexed one's
    # from the index; nothing is quantized.
    assert reads == (["pytorch_model.bin"] if form == "bin" else [])
    assert stores == []


# ---- models without parameters -------------------------------------------------------------

def generated(model):
    model.eval()
    ids = torch.tensor([[3, 5, 7, 11]])
    with torch.no_grad():
        # Three tokens whatever they are: greedy decoding of a drawn model
        # can pick the end-of-sequence token and stop early.
        return model.generate(ids, min_new_tokens=3, max_new_tokens=3, do_sample=False)


@pytest.mark.parametrize("build", ["loaded", "converted"])
def test_a_model_without_parameters_generates(models, build):
    """OLMo's norms have no weights: quantized, it would hold buffers alone."""
    float_model = models.model("olmo", tied=False)
    if build == "loaded":
        model = load(models.folder("olmo", tied=False), error_bits=8)
    else:
        model = make_kvq_trainable(copy.deepcopy(float_model), error_bits=8, verbose=False)
    assert [n for n, _ in model.named_parameters()] == ["model.embed_tokens._grad_marker"]
    assert (model.device, model.dtype) == (torch.device("cpu"), torch.float32)
    assert generated(model).shape == (1, 7)
    assert relative_error(model, float_model) < 5e-3


def test_a_parameterless_state_loads_across_builds(models, tmp_path):
    loaded = load(models.folder("olmo", tied=False), error_bits=8)
    path = tmp_path / "state.pt"
    torch.save(loaded.state_dict(), path)
    converted = make_kvq_trainable(copy.deepcopy(models.model("olmo", tied=False)),
                                   error_bits=8, verbose=False)
    converted.load_state_dict(torch.load(path, weights_only=True))
    assert torch.equal(logits(converted), logits(loaded))


def test_any_converted_model_left_without_parameters_keeps_one():
    model = make_kvq_trainable(nn.Sequential(nn.Linear(32, 64, bias=False), nn.ReLU()),
                               verbose=False)
    assert [n for n, _ in model.named_parameters()] == ["0._grad_marker"]
    assert model(torch.ones(2, 32)).shape == (2, 64)


@pytest.mark.parametrize("build", [
    lambda models: load(models.folder("llama", tied=True)),
    lambda models: load(models.folder("gpt_neox", tied=False)),
    # Layers under 4096 weights stay nn.Linear (the attention's 32 x 32).
    lambda models: make_kvq_trainable(copy.deepcopy(models.model("olmo", tied=False)),
                                      min_params=4096, verbose=False),
])
def test_models_with_parameters_are_given_none(models, build):
    model = build(models)
    assert not any(name.endswith("_grad_marker") for name in model.state_dict())


# ---- checkpoints without a head -------------------------------------------------------------

BERT_HEAD = ["cls.predictions.bias", "cls.predictions.transform.dense.weight",
             "cls.predictions.transform.dense.bias", "cls.predictions.transform.LayerNorm.weight",
             "cls.predictions.transform.LayerNorm.bias", "cls.predictions.decoder.weight",
             "cls.predictions.decoder.bias"]
HEADLESS = ("The checkpoint at {folder} holds no output head: it holds {cls}'s base model "
            "{prefix!r} alone, as a checkpoint saved from a model without a head does, and lacks "
            "the head's tensors ({names}); load_kvq_model loads a model together with its output "
            "head")


@pytest.mark.parametrize("model_type, dropped, head", [
    ("bert", None, BERT_HEAD),                  # saved from BertModel
    ("xlm", None, ["pred_layer.proj.bias"]),    # its head's weight is tied to the embedding
    # A checkpoint holding part of the head names what it lacks.
    ("bert", "cls.predictions.transform.dense.weight", None),
    # A head that is its embedding, tied, is made from it: the base model's checkpoint loads.
    ("llama", None, None),
])
def test_a_base_models_checkpoint_is_refused_as_holding_no_head(models, tmp_path, model_type,
                                                               dropped, head):
    float_model = models.model(model_type)
    if dropped is None:
        folder = tmp_path / "base"
        float_model.base_model.save_pretrained(folder)
    else:
        tensors = read_checkpoint(models.folder(model_type))
        del tensors[dropped]
        folder = hand_made(tmp_path, float_model.config, {"model.safetensors": tensors},
                           index=None)
    if dropped is None and head is None:
        assert relative_error(load(folder, error_bits=8), float_model) < 5e-3
        return
    with pytest.raises(ValueError) as info:
        load(folder)
    if head is None:
        assert str(info.value) == (f"Error(s) in loading the checkpoint at {folder} into "
                                   f"{type(float_model).__name__}:\n\tMissing key(s) in "
                                   f'state_dict: "{dropped}".')
    else:
        assert str(info.value) == HEADLESS.format(
            folder=folder, cls=type(float_model).__name__, prefix=float_model.base_model_prefix,
            names=", ".join(f'"{name}"' for name in head))


# ---- folders saved from quantized models ---------------------------------------------------

def quantized_folder(models, tmp_path, how):
    """A folder holding a quantized model's state, with its configuration."""
    folder = tmp_path / "saved"
    if how == "llama save_pretrained":
        load(models.folder("llama")).save_pretrained(folder)
    elif how == "olmo save_pretrained":
        load(models.folder("olmo", tied=False)).save_pretrained(folder)
    else:  # a converted model's state_dict() saved with torch.save
        model = make_kvq_trainable(copy.deepcopy(models.model("ctrl")), verbose=False)
        model.config.save_pretrained(folder)
        torch.save(model.state_dict(), folder / "pytorch_model.bin")
    return folder


@pytest.mark.parametrize("how, cls, kept", [
    ("llama save_pretrained", "LlamaForCausalLM", "model.norm.weight"),
    ("olmo save_pretrained", "OlmoForCausalLM", None),
    ("converted torch.save", "CTRLLMHeadModel", "transformer.layernorm.weight"),
])
def test_a_folder_saved_from_a_quantized_model_is_refused(models, tmp_path, how, cls, kept):
    folder = quantized_folder(models, tmp_path, how)
    saved = read_checkpoint(folder)
    assert any(name.endswith(".weight_int4") for name in saved)
    with pytest.raises(ValueError) as info:
        load(folder)
    message = str(info.value)
    head, found = message.split("\n\tThe checkpoint holds a quantized state (")
    assert head.startswith(f"Error(s) in loading the checkpoint at {folder} into {cls}:\n\t"
                           "Missing key(s) in state_dict: ")
    # Every quantized layer's weight is missing, and nothing the state holds.
    stems = {name.rpartition(".")[0] for name in saved if name.endswith(".weight_int4")}
    assert all(f'"{stem}.weight"' in head for stem in stems)
    assert '"lm_head.weight"' in head
    if kept is not None:
        assert kept in saved and f'"{kept}"' not in head
    names = found.partition(")")[0].split(", ")
    assert {"weight_int4", "weight_scale", "error_packed", "error_scale"} <= set(names)
    assert ("_grad_marker" in names) == (how == "olmo save_pretrained")
    assert found.endswith("model.load_state_dict(torch.load(path, weights_only=True)), or "
                          "model.load_state_dict(safetensors.torch.load_file(path)) for a "
                          ".safetensors file.")


def test_the_saved_state_loads_as_the_message_says(models, tmp_path):
    original = load(models.folder("llama"))
    folder = quantized_folder(models, tmp_path, "llama save_pretrained")
    rebuilt = load(models.folder("llama"))
    rebuilt.load_state_dict(load_file(folder / "model.safetensors"))
    assert torch.equal(logits(rebuilt), logits(original))
