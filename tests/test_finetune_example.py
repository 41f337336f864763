"""The fine-tuning example, run end to end at a tiny size."""

import importlib.util
import pathlib

import pytest
import torch

from norax.kvq_trainable import KVQTrainableEmbedding, KVQTrainableLinear

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
EXAMPLE = EXAMPLES / "finetune_causal_lm.py"


def _load_example(path=EXAMPLE):
    example_spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(example_spec)
    example_spec.loader.exec_module(module)
    return module


def test_tiny_finetune_learns_through_quantized_layers(capsys):
    example = _load_example()
    # At a tenth of the suggested lean rate, as the example advises for
    # models other than its 256-wide one: at the suggested 3.0 this 64-wide
    # model's loss after 12 steps ran, over 30 seeds of the example, from 1.6
    # above its start to 1.3 below it (0.32 below at seed 0); at 0.3 it
    # fell by 0.5 to 1.6 over 100 seeds.
    results = example.main(["--hidden", "64", "--layers", "2", "--vocab", "128",
                            "--seq-len", "16", "--batch", "4", "--task-length", "64",
                            "--steps", "12", "--threads", "1", "--log-every", "4",
                            "--lr", "0.3"])
    out = capsys.readouterr().out

    kvq = results["kvq"]
    model = kvq["model"]
    tensors = dict(model.named_parameters()) | dict(model.named_buffers())
    assert [name for name, t in tensors.items() if t.device.type == "meta"] == []
    # Every linear and embedding weight, the head included, trained quantized.
    dense = [name for name, m in model.named_modules()
             if type(m) in (torch.nn.Linear, torch.nn.Embedding)]
    assert dense == []
    layers = [m for m in model.modules()
              if isinstance(m, (KVQTrainableLinear, KVQTrainableEmbedding))]
    assert len(layers) == 2 * 7 + 2
    assert all(layer._streaming_mode and not layer.has_streaming_gradient() for layer in layers)

    for label in ("kvq", "adamw"):
        result = results[label]
        assert len(result["losses"]) == 12
        assert result["final_loss"] < result["start_loss"] - 0.3, label
        assert f"[{label}] step   12/12" in out
    # The lean rule keeps about one byte per trained weight; AdamW a
    # gradient and two moments (and one step count per parameter).
    assert kvq["state_bytes"] / kvq["trained_weights"] < 1.5
    adamw = results["adamw"]
    assert 12 <= adamw["state_bytes"] / adamw["trained_weights"] < 12.01
    assert "quantized / float32 AdamW: held memory" in out


def test_losses_before_and_after_training_are_measured_without_dropout():
    from transformers import GPT2Config, GPT2LMHeadModel
    example = _load_example()
    torch.manual_seed(0)
    model = GPT2LMHeadModel(GPT2Config(n_embd=16, n_layer=1, n_head=2, vocab_size=32,
                                       n_positions=16, resid_pdrop=0.5, embd_pdrop=0.5,
                                       attn_pdrop=0.5, bos_token_id=0, eos_token_id=0)).train()
    task = example.NextTokenTask(32, seq_len=8, batch=2, length=32)
    with torch.no_grad():
        expected = example.lm_loss(model.eval(), task.eval_batch()).item()
    model.train()
    modes = []

    def apply_step(losses):  # the weights stay as they are
        modes.append(model.training)
        model.zero_grad()

    result = example._train("t", model, task, 2, 1, apply_step)
    assert result["start_loss"] == result["final_loss"] == expected
    assert modes == [True, True] and model.training


@pytest.mark.parametrize("name", ["finetune_causal_lm.py", "quantize_weight.py"])
def test_help_prints_usage_and_every_option_with_its_default(name, capsys):
    example = _load_example(EXAMPLES / name)
    with pytest.raises(SystemExit) as done:
        example.main(["--help"])
    assert done.value.code == 0
    out = capsys.readouterr().out
    assert out.startswith("usage: ") and "weight:" not in out  # nothing was run
    options = out.split("\noptions:\n", 1)[1]
    for entry in options.split("\n  -")[1:]:
        if not entry.startswith("h, --help"):
            assert "(default: " in " ".join(entry.split()), entry


def test_help_says_streaming_layers_leave_their_biases(capsys):
    example = _load_example()
    with pytest.raises(SystemExit):
        example.main(["--help"])
    out = " ".join(capsys.readouterr().out.split())
    assert "norms and biases" not in out and "(norms, biases)" not in out
    assert "TORVA's learning rate for the norms; the quantized layers' biases get no " \
           "gradient in streaming mode and keep their loaded values" in out


@pytest.mark.parametrize("argv, message", [
    (["--checkpoint", "/nonexistent"],
     "--checkpoint /nonexistent: no such folder (it takes a local checkpoint folder)"),
    (["--checkpoint", "{tmp}"], "--checkpoint {tmp} holds no config.json"),
    (["--seq-len", "128", "--task-length", "64"],
     "--task-length 64 leaves no window of --seq-len 128: a window holds seq-len + 1 tokens"),
    (["--seq-len", "64", "--task-length", "64"], "--task-length 64 leaves no window"),
    (["--hidden", "200"], "--hidden 200 does not split into 3 heads of equal width"),
    (["--batch", "0"], "--batch must be at least 1, got 0"),
    (["--log-every", "0"], "--log-every must be at least 1, got 0"),
    (["--layers", "-1"], "--layers must be at least 0, got -1"),
    (["--vocab", "0"], "--vocab must be at least 1, got 0"),
    (["--threads", "0"], "--threads must be at least 1, got 0"),
    (["--lr", "nan"], "--lr must be a finite rate of at least 0, got nan"),
    (["--torva-lr", "-0.001"], "--torva-lr must be a finite rate of at least 0, got -0.001"),
    (["--adamw-lr", "inf"], "--adamw-lr must be a finite rate of at least 0, got inf"),
])
def test_values_that_would_fail_later_are_refused_before_any_model(argv, message, tmp_path,
                                                                   capsys, monkeypatch):
    example = _load_example()

    def build_checkpoint(*args, **kwargs):
        raise AssertionError("a model was built")
    monkeypatch.setattr(example, "build_checkpoint", build_checkpoint)
    monkeypatch.setattr(example, "load_kvq_model", build_checkpoint)
    with pytest.raises(SystemExit) as done:
        example.main([a.format(tmp=tmp_path) for a in argv])
    assert done.value.code == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert f": error: {message.format(tmp=tmp_path)}" in captured.err
