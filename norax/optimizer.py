"""
TORVA Optimizer
===============

Memory-efficient optimizer for large model training.

Usage::

    from norax import TORVA_Trainer

    trainer = TORVA_Trainer(model, train_loader)
    trainer.fit(steps=1000)
"""

import atexit
import ctypes
import gc
import inspect
import math
import os
import weakref

import torch
from torch.optim import Optimizer

from norax import _C
from norax._binding import bind, to_float, to_strict_float

_active_optimizers = []
_cleanup_done = False


def _cleanup_cuda_on_exit():
    """Clean up CUDA resources before Python shutdown to prevent segfault."""
    global _cleanup_done
    if _cleanup_done:
        return None
    _cleanup_done = True
    for ref in _active_optimizers:
        opt = ref()
        if opt is None:
            continue
        opt._cuda_lib = None
        opt._cuda_states.clear()
        opt._cuda_config = None
        opt._compressed_grads.clear()
    gc.collect()
    try:
        if torch.cuda.is_available():
            torch.cuda.synchronize()
            torch.cuda.empty_cache()
    except Exception:
        pass
    return None


atexit.register(_cleanup_cuda_on_exit)

_CUDA_TOOLKIT_DIR = "C:\\Program Files\\NVIDIA GPU Computing Toolkit\\CUDA\\"

if os.name == "nt":
    for _version in ("v12.8", "v12.6", "v12.4", "v12.1"):
        _cuda_bin = _CUDA_TOOLKIT_DIR + _version + "\\bin"
        if not os.path.exists(_cuda_bin):
            continue
        if _cuda_bin in os.environ.get("PATH", ""):
            continue
        os.environ["PATH"] = _cuda_bin + ";" + os.environ.get("PATH", "")
        break

GROUP_SIZE_GRAD = 4096
GROUP_SIZE_OPT = 128

# The loader's own list of toolkit versions, tried for the DLL search path.
_DLL_CUDA_VERSIONS = ("v12.8", "v12.4", "v12.3", "v12.2")

# What the native library can read: CPU parameters of these dtypes whose
# element count fits its 32-bit counts.  Everything else takes the
# extension's step.
_NATIVE_DTYPES = (torch.float32, torch.float16, torch.bfloat16)
_INT32_MAX = 2**31 - 1

_RECORD_TENSORS = (("group_scale", torch.float16), ("streak", torch.uint8),
                   ("sign_history", torch.uint8), ("scale_ema", torch.float16),
                   ("scale_var_ema", torch.float16), ("prev_scale", torch.float16))


# TORVA's own attributes that copies and pickles carry as they are.  The
# dictionaries keyed by parameter identity travel keyed by the parameters
# themselves (a copy's parameters are new objects), the hooks as the list of
# hooked parameters, and the native library is loaded again.
_CARRIED_ATTRS = ("initial_lr", "_step_count", "_max_grad_norm", "_detect_anomaly",
                  "_streak_boost", "_snr_floor", "_warmup_steps", "_lr_scale",
                  "_compression_active", "_hooks_registered", "_cuda_available", "_cuda_config",
                  "_cuda_config_args")
_BY_IDENTITY_ATTRS = ("_compressed_grads", "_v2_states", "_cuda_states")


def _own_attrs(lr, max_grad_norm, detect_anomaly, streak_boost, snr_floor):
    """The attributes a new TORVA starts with, in the order they are set."""
    return {
        "initial_lr": lr,
        "_step_count": 0,
        "_max_grad_norm": max_grad_norm,
        "_detect_anomaly": detect_anomaly,
        "_streak_boost": streak_boost,
        "_snr_floor": snr_floor,
        "_hooks": [],
        # The parameter of each handle in _hooks, so that copies hook theirs.
        "_hooked_params": [],
        # Whether register_hooks has run (see there).
        "_hooks_registered": False,
        "_compressed_grads": {},
        "_warmup_steps": 0,
        "_lr_scale": 1.0,
        "_compression_active": False,
        "_v2_states": {},
        "_cuda_lib": None,
        "_cuda_available": False,
        "_cuda_config": None,
        "_cuda_states": {},
        # The (lr, decay, boost, floor) floats last written into _cuda_config.
        "_cuda_config_args": None,
    }


def _check_finite(value, what):
    """Refuse a hyperparameter that would turn every parameter non-finite
    after one step, in torch.optim's words."""
    if not math.isfinite(value):
        raise ValueError(f"Invalid {what}: {value}")


def _check_step_setting(value, what):
    """Refuse a setting the step takes as a float32 (both paths compute in
    float32) that is not finite there: beyond float32's range a finite Python
    float becomes an infinity, and one step turns every parameter
    non-finite."""
    _check_finite(value, what)
    if math.isinf(_as_float32(value)):
        raise ValueError(f"Invalid {what}: {value} (infinite in float32)")


def _decay_overflows(lr, weight_decay):
    """Whether the step's decay factor 1 - lr * weight_decay (used where
    weight_decay > 0) is infinite in float32, formed from the settings as the
    extension forms it or from their float32 values as the native library
    does."""
    if not weight_decay > 0:
        return False
    return any(math.isinf(_as_float32(1.0 - a * b))
               for a, b in ((lr, weight_decay), (_as_float32(lr), _as_float32(weight_decay))))


def _setting(settings, key):
    """settings[key] as a float, converted as the constructor converts its
    float arguments, or None where `settings` lacks it.  Every way a setting
    comes in judges it by this one rule: any real number, a tensor of one
    value included (a tensor(inf) is inf, and so is 10**400), and TypeError
    for anything else, a complex number included."""
    return to_float(key, settings[key]) if key in settings else None


# A group's settings the step takes, and their names in the refusals.
_RATES = (("lr", "learning rate"), ("weight_decay", "weight_decay value"))


def _check_rates(settings):
    """The learning rate and decay a group holds or is given (`settings`, a
    dict that may lack either), each and together, as the step can take
    them; returns them as floats (None for one not there)."""
    rates = []
    for key, what in _RATES:
        value = _setting(settings, key)
        if value is not None:
            _check_step_setting(value, what)
        rates.append(value)
    lr, weight_decay = rates
    if lr is not None and weight_decay is not None and _decay_overflows(lr, weight_decay):
        raise ValueError(f"Invalid learning rate and weight_decay: {lr} and {weight_decay} "
                         "(the decay factor 1 - lr * weight_decay is infinite in float32)")
    return lr, weight_decay


def _check_scaled_rates(self, lr_scale):
    """Refuse an lr_scale that would make a group's learning rate, or its
    decay factor, infinite in float32 once the hooks' scaling multiplies the
    rate by it."""
    for group in self.param_groups:
        lr, weight_decay = (_setting(group, key) for key, _ in _RATES)
        if lr is None:
            continue
        scaled = lr * lr_scale
        if math.isinf(_as_float32(scaled)) or (weight_decay is not None
                                                and _decay_overflows(scaled, weight_decay)):
            raise ValueError(f"Invalid lr_scale value: {lr_scale} (it scales the learning rate "
                             f"{lr} to {scaled}, which the step cannot take in float32)")


def _received_settings(groups, own):
    """The float settings of groups and of TORVA's own state received by a
    load, an unpickling or a copy, refused as the constructor refuses them
    before anything changes, and taken as the floats it takes.

    Returns the groups, each one holding settings that are no Python floats
    replaced by a copy holding them as floats (the group itself may be
    another optimizer's, which a shallow copy shares), and TORVA's own
    settings as attributes to set ({} without `own`)."""
    groups = [_group_with_floats(group, _group_settings(group)) for group in groups]
    settings = {}
    if own is not None:
        for name, what in (("_streak_boost", "streak_boost value"),
                           ("_snr_floor", "snr_floor value")):
            settings[name] = to_float(name[1:], own[name])
            _check_step_setting(settings[name], what)
        max_grad_norm = own["_max_grad_norm"]
        if max_grad_norm is not None:
            max_grad_norm = to_float("max_grad_norm", max_grad_norm)
        _check_max_grad_norm(max_grad_norm)
        settings["_max_grad_norm"] = max_grad_norm
    return groups, settings


def _group_with_floats(group, settings):
    """`group`, or a copy of it holding `settings` where it holds them otherwise."""
    changed = {key: value for key, value in settings.items() if type(group[key]) is not float}
    return dict(group, **changed) if changed else group


def _check_max_grad_norm(value):
    """Refuse a clip norm the clip cannot use: a non-finite one, or a negative
    one, whose negative coefficient would flip every gradient it scales."""
    if value is None:
        return
    _check_finite(value, "max_grad_norm value")
    if value < 0:
        raise ValueError("Invalid max_grad_norm value: %r (must not be negative)" % (value,))


def _register_hook(self, p):
    self._hooks.append(p.register_post_accumulate_grad_hook(self._compress_grad_hook))
    self._hooked_params.append(p)


def _as_float32(value):
    """A Python number as the float32 a C float argument receives."""
    return ctypes.c_float(value).value


def _padded_float32(values, n_padded):
    """`values` flattened as a contiguous float32 vector of n_padded values,
    extended with float32 zeros."""
    flat = values.reshape(-1).to(torch.float32)
    pad = n_padded - flat.numel()
    if pad > 0:
        flat = torch.cat([flat, torch.zeros(pad, dtype=torch.float32, device=flat.device)])
    return flat.contiguous()


def _check_count(p, n):
    if p.numel() != n:
        raise ValueError("TORVA: parameter has %d elements, its optimizer state was made for %d"
                         % (p.numel(), n))


def _check_param_dtype(p):
    """Refuse a parameter the step rule cannot move: it works on real
    floating-point values only."""
    if p.is_complex():
        raise ValueError("TORVA does not support complex parameters (got %s)" % p.dtype)
    if not p.is_floating_point():
        raise ValueError("TORVA does not support non-floating-point parameters (got %s)"
                         % p.dtype)


def _group_settings(group, defaults=None):
    """A group's own learning rate and decay, refused as the constructor
    refuses its arguments (together with the defaults the group takes for
    what it lacks), as the floats it stores: {key: float} for the keys the
    group holds."""
    rates = _check_rates({**(defaults or {}), **group})
    return {key: value for (key, _), value in zip(_RATES, rates) if key in group}


def _scaling_due(self, step_count):
    """Whether the step numbered step_count applies the hooks' scaling."""
    return (not self._compression_active and step_count >= self._warmup_steps
            and len(self._hooks) > 0)


def _check_steppable(self, synchronised):
    """Everything that could refuse a parameter in this step, checked before
    the first one moves: a refused step leaves the parameters, the step count,
    the group states and the waiting compressed gradients as they were.
    `synchronised` are the parameters whose gradients the step compresses."""
    # A scheduler, or the user, may have written a rate or a decay into a
    # group since it was checked: the step takes it only as every way in
    # would take it.  Likewise the rates may have changed since
    # register_hooks checked the scaling.
    for group in self.param_groups:
        _check_rates(group)
    if _scaling_due(self, self._step_count + 1):
        _check_scaled_rates(self, self._lr_scale)
    for group in self.param_groups:
        for p in group["params"]:
            # torch's optimizers refuse any gradient they hold in another layout.
            if p.grad is not None and p.grad.layout != torch.strided:
                raise RuntimeError("TORVA does not support sparse gradients")
            if not p.requires_grad:
                continue
            _check_param_dtype(p)
            param_id = id(p)
            for states in (self._v2_states, self._cuda_states):
                if param_id in states:
                    _check_count(p, states[param_id]["n"])
            entry = self._compressed_grads.get(param_id)
            if entry is not None:
                _check_count(p, entry[3])
    if self._detect_anomaly:
        for p in synchronised:
            if not _C.all_finite(p.grad):
                raise RuntimeError("TORVA: NaN/Inf detected at step " + str(self._step_count))


def _hook_entry(self, grad):
    """The hooks' compressed entry of a dense gradient; with detect_anomaly a
    non-finite value is refused."""
    group_size = GROUP_SIZE_GRAD
    scales, packed_signs, finite = _C.torva_hook_encode(grad, group_size,
                                                        bool(self._detect_anomaly))
    if not finite:
        raise RuntimeError("TORVA: NaN/Inf detected at step " + str(self._step_count))
    n = grad.numel()
    n_groups = (n + group_size - 1) // group_size
    return (scales, packed_signs, grad.shape, n, n_groups, group_size)


def _synchronised_params(self):
    """The hooked parameters whose hooks left their gradients in `.grad`
    because something reads them there after the accumulation: under
    DistributedDataParallel the reducer, which writes the gradient averaged
    over the ranks back into `.grad` at the end of the backward pass.  The
    step compresses that gradient as the hook would have compressed the
    local one."""
    if not self._hooked_params:
        return []
    hooked = {id(p) for p in self._hooked_params}
    return [p for group in self.param_groups for p in group["params"]
            if id(p) in hooked and p.requires_grad and p.grad is not None
            and p.grad.layout == torch.strided and _C.grad_read_after_accumulation(p)]


def _compress_synchronised_grads(self, params):
    """Hook entries made from the gradients `params` hold, taken out of
    `.grad` as the hook takes them (so the clip leaves them alone too)."""
    for p in params:
        self._compressed_grads[id(p)] = _hook_entry(self, p.grad.data)
        p.grad = None


def _step_body(self, loss):
    """The step behind the entry: loss is None or a float."""
    if loss is None:
        loss = float("inf")
    synchronised = _synchronised_params(self)
    _check_steppable(self, synchronised)
    _compress_synchronised_grads(self, synchronised)
    self._step_count += 1
    if _scaling_due(self, self._step_count):
        self._activate_compression()
    if self._max_grad_norm is not None:
        all_params = [p for group in self.param_groups for p in group["params"]
                      if p.grad is not None]
        if all_params:
            torch.nn.utils.clip_grad_norm_(all_params, self._max_grad_norm)
    native = self._cuda_available
    for group in self.param_groups:
        lr, wd = group["lr"], group["weight_decay"]
        for p in group["params"]:
            if not p.requires_grad:
                continue
            if native and _native_readable(p):
                _native_update(self, p, group, loss)
            else:
                _extension_update(self, p, lr, wd, loss)
    return loss


# The base class's step hooks (and profiler range) around the body; the
# entry binds and converts the arguments before any hook runs.
_hooked_step_body = Optimizer.profile_hook_step(_step_body)


def _native_readable(p):
    return (p.device.type == "cpu" and p.dtype in _NATIVE_DTYPES and p.layout == torch.strided
            and p.numel() <= _INT32_MAX)


def _take_grad(self, p):
    """The gradient of this step: a hook entry (consumed) or `.grad`, or None."""
    param_id = id(p)
    if param_id in self._compressed_grads:
        g_full, _ = self._decompress_grad_to_full(param_id, p.device)
        del self._compressed_grads[param_id]
        return g_full
    if p.grad is None:
        return None
    return p.grad.data


def _extension_update(self, p, lr, wd, loss):
    state = self._init_v2_state(p)
    grad = _take_grad(self, p)
    if grad is None:
        return
    scales, streak, history, ema, var = _C.torva_step_(
        p.data, grad, state["streak"], state["sign_history"], state["scale_ema"],
        state["scale_var_ema"], float(lr), float(wd), float(self._streak_boost),
        float(self._snr_floor), GROUP_SIZE_OPT)
    state["group_scale"] = scales
    state["streak"] = streak
    state["sign_history"] = history
    state["scale_ema"] = ema
    state["scale_var_ema"] = var
    state["prev_scale"] = scales
    state["prev_loss"] = loss


def _native_args(self, group):
    """(lr, weight decay, streak boost, snr floor) as the library's floats."""
    values = (group["lr"], group["weight_decay"], self._streak_boost, self._snr_floor)
    return tuple(_as_float32(float(v)) for v in values)


def _native_call(self, name, *args):
    status = getattr(self._cuda_lib, name)(*args)
    if status != 0:
        raise RuntimeError("TORVA: %s failed with status %d" % (name, status))


def _native_update(self, p, group, loss):
    self._init_cuda_config(p.device)
    cuda_state = self._init_cuda_state(p)
    n, n_groups, n_padded = cuda_state["n"], cuda_state["n_groups"], cuda_state["n_padded"]
    grad = _take_grad(self, p)
    if grad is None:
        return
    grad_flat = _padded_float32(grad, n_padded)
    if p.dtype == torch.float32 and n == n_padded:
        p_work = p.data.reshape(-1).contiguous()
    else:
        p_work = _padded_float32(p.data, n_padded)
    # The block carries one learning rate and decay: set it again whenever
    # this parameter's group (or the optimizer) asks for other values.
    args = _native_args(self, group)
    if args != self._cuda_config_args:
        _native_call(self, "torva_v2_init", self._cuda_config.data_ptr(), *args, 2.0, None)
        self._cuda_config_args = args
    _native_call(self, "torva_v2_step", p_work.data_ptr(), grad_flat.data_ptr(),
                 cuda_state["buffer"].data_ptr(), self._cuda_config.data_ptr(), loss, n, n_groups,
                 None)
    if p_work.data_ptr() != p.data.data_ptr() or not p.data.is_contiguous():
        p.data.copy_(p_work[:n].view(p.shape))


def _new_cuda_state(self, p):
    """A native state block for `p` in the library's initial state."""
    n = p.numel()
    n_groups = (n + GROUP_SIZE_OPT - 1) // GROUP_SIZE_OPT
    n_padded = n_groups * GROUP_SIZE_OPT
    state_size = self._cuda_lib.torva_v2_state_size()
    state_buffer = torch.zeros(n_groups * state_size // 4 + 1, dtype=torch.float32,
                               device=p.device)
    _native_call(self, "torva_v2_init_states", state_buffer.data_ptr(), n_groups, None)
    return {"buffer": state_buffer, "n": n, "n_groups": n_groups, "n_padded": n_padded}


def _received_records(self, torva):
    """The saved group-state records paired with the receiving parameters,
    their tensors on those parameters' devices; all checked before any is
    used.  Dictionaries without parameter identities give none."""
    param_ids = torva.get("param_ids")
    if param_ids is None:
        return []
    params = [p for group in self.param_groups for p in group["params"]]
    if len(param_ids) != len(params):
        raise ValueError("loaded state dict names %d parameters, the optimizer has %d"
                         % (len(param_ids), len(params)))
    index = {pid: i for i, pid in enumerate(param_ids)}
    records = []
    for key, saved in torva.get("v2_states", {}).items():
        if key not in index:
            raise ValueError("loaded group state %r belongs to no parameter" % (key,))
        p = params[index[key]]
        n = p.numel()
        n_groups = (n + GROUP_SIZE_OPT - 1) // GROUP_SIZE_OPT
        if saved["n"] != n or saved["n_groups"] != n_groups:
            raise ValueError("loaded group state of %d elements does not fit a parameter of %d"
                             % (saved["n"], n))
        record = {}
        for name, dtype in _RECORD_TENSORS:
            t = saved[name]
            if not isinstance(t, torch.Tensor) or t.dtype != dtype or t.shape != (n_groups,):
                raise ValueError("loaded group state %r is not a %s tensor of %d values"
                                 % (name, dtype, n_groups))
            record[name] = t.to(p.device)
        record.update(prev_loss=float(saved["prev_loss"]), n=n, n_groups=n_groups)
        records.append((p, record))
    return records


def _received_states(self, torva):
    """The extension's and the library's per-parameter states made from the
    saved records, each record where this optimizer steps its parameter, in
    new tensors and blocks: nothing of the optimizer changes until they
    replace its own."""
    v2_states, cuda_states = {}, {}
    for p, record in _received_records(self, torva):
        if self._cuda_available and _native_readable(p):
            cuda_state = _new_cuda_state(self, p)
            _C.torva_state_import_(cuda_state["buffer"], record["n_groups"],
                                   *(record[name] for name, _ in _RECORD_TENSORS))
            cuda_states[id(p)] = cuda_state
        else:
            v2_states[id(p)] = record
    return v2_states, cuda_states


class TORVA(Optimizer):
    """TORVA - Memory-efficient optimizer.

    Args:
        params: iterable of parameters or parameter-group dicts to optimize
        lr: learning rate (default: 0.001)
        weight_decay: decoupled weight decay (default: 0.01)
        max_grad_norm: gradient clipping threshold, finite and not negative
            (0 makes every gradient in ``.grad`` zero), None disables
            clipping (default: None)
        detect_anomaly: check each hooked gradient for NaN/Inf before it is
            compressed (default: True)
        streak_boost: maximum multiplier for groups with a consistent sign
            (default: 1.5)
        snr_floor: minimum signal-to-noise scaling factor (default: 0.5)

    Example::

        opt = TORVA(model.parameters(), lr=1e-3)
        for batch in loader:
            loss = model(batch)
            loss.backward()
            opt.step(loss.item())
            opt.zero_grad()
    """

    @bind
    def __init__(self, params, lr: float = 0.001, weight_decay: float = 0.01,
                 max_grad_norm: float = None, detect_anomaly: bool = True,
                 streak_boost: float = 1.5, snr_floor: float = 0.5,
                 use_cuda_kernel: bool = True):
        _check_rates({"lr": lr, "weight_decay": weight_decay})
        _check_step_setting(streak_boost, "streak_boost value")
        _check_step_setting(snr_floor, "snr_floor value")
        _check_max_grad_norm(max_grad_norm)
        defaults = {"lr": lr, "weight_decay": weight_decay}
        super().__init__(params, defaults)
        vars(self).update(_own_attrs(lr, max_grad_norm, detect_anomaly, streak_boost, snr_floor))
        if use_cuda_kernel:
            self._try_load_cuda()
        _active_optimizers.append(weakref.ref(self))

    def _try_load_cuda(self) -> bool:
        """Load TORVA V2 CUDA kernel for maximum speed."""
        try:
            name = "torva_v2.dll" if os.name == "nt" else "libtorva_v2.so"
            path = os.path.join(os.path.dirname(__file__), "lib", name)
            if not os.path.exists(path):
                return False
            if os.name == "nt" and hasattr(os, "add_dll_directory"):
                for version in _DLL_CUDA_VERSIONS:
                    cuda_bin = _CUDA_TOOLKIT_DIR + version + "\\bin"
                    if os.path.exists(cuda_bin):
                        os.add_dll_directory(cuda_bin)
                        break
            self._cuda_lib = ctypes.CDLL(path)
            lib = self._cuda_lib
            ptr, c_int, c_float = ctypes.c_void_p, ctypes.c_int, ctypes.c_float
            lib.torva_v2_init.argtypes = [ptr, c_float, c_float, c_float, c_float, c_float, ptr]
            lib.torva_v2_init_states.argtypes = [ptr, c_int, ptr]
            lib.torva_v2_step.argtypes = [ptr, ptr, ptr, ptr, c_float, c_int, c_int, ptr]
            lib.torva_v2_decompress_grad.argtypes = [ptr, ptr, ptr, c_int, c_int, ptr]
            lib.torva_v2_config_size.restype = c_int
            lib.torva_v2_state_size.restype = c_int
            lib.torva_v2_group_size.restype = c_int
            lib.torva_v2_bytes_per_param.restype = c_float
            self._cuda_available = True
            return True
        except Exception:
            return False

    def _init_cuda_config(self, device):
        """Initialize CUDA config on first use."""
        if self._cuda_config is not None:
            return None
        config_size = self._cuda_lib.torva_v2_config_size()
        config = torch.zeros(config_size // 4 + 1, dtype=torch.float32, device=device)
        args = _native_args(self, self.param_groups[0])
        _native_call(self, "torva_v2_init", config.data_ptr(), *args, 2.0, None)
        self._cuda_config = config
        self._cuda_config_args = args
        return None

    def _init_cuda_state(self, p):
        """Initialize CUDA optimizer state for a parameter."""
        param_id = id(p)
        if param_id not in self._cuda_states:
            self._cuda_states[param_id] = _new_cuda_state(self, p)
        return self._cuda_states[param_id]

    def _init_v2_state(self, p):
        """Initialize V2 convergence state for a parameter."""
        param_id = id(p)
        if param_id in self._v2_states:
            return self._v2_states[param_id]
        n = p.numel()
        n_groups = (n + GROUP_SIZE_OPT - 1) // GROUP_SIZE_OPT
        device = p.device
        state = {
            "group_scale": torch.ones(n_groups, dtype=torch.float16, device=device),
            "streak": torch.zeros(n_groups, dtype=torch.uint8, device=device),
            "sign_history": torch.zeros(n_groups, dtype=torch.uint8, device=device),
            "scale_ema": torch.zeros(n_groups, dtype=torch.float16, device=device),
            "scale_var_ema": torch.zeros(n_groups, dtype=torch.float16, device=device),
            "prev_scale": torch.zeros(n_groups, dtype=torch.float16, device=device),
            "prev_loss": float("inf"),
            "n": n,
            "n_groups": n_groups,
        }
        self._v2_states[param_id] = state
        return state

    @bind
    def register_hooks(self, lr_scale: float = 25.0, warmup_steps: int = 100):
        """Register backward hooks to compress gradients on-the-fly."""
        if not (math.isfinite(lr_scale) and lr_scale >= 0.0):
            raise ValueError(f"Invalid lr_scale value: {lr_scale}")
        # The scaling falls due again unless it was restored as applied.
        if self._hooks_registered or not self._compression_active:
            _check_scaled_rates(self, lr_scale)
        self._warmup_steps = warmup_steps
        self._lr_scale = lr_scale
        # A further registration arms the scaling again.  The first keeps
        # what load_state_dict restored: the hooks of the optimizer that saved
        # the state are not part of it, and resuming re-registers them.
        if self._hooks_registered:
            self._compression_active = False
        self._hooks_registered = True
        for group in self.param_groups:
            for p in group["params"]:
                if p.requires_grad:
                    _register_hook(self, p)
        return self

    def _activate_compression(self):
        """Activate compression after warmup (internal)."""
        if self._compression_active:
            return None
        # Each rate is taken as every way in takes it (a Decimal or a numpy
        # number written into a group is its float), and all are scaled
        # before any is written: a group left unscaled would be scaled again
        # by the step that retries.
        scaled = [_setting(group, "lr") * self._lr_scale for group in self.param_groups]
        for group, lr in zip(self.param_groups, scaled):
            group["lr"] = lr
        self._compression_active = True
        return None

    @bind
    def get_lr(self) -> float:
        """Get current learning rate."""
        return self.param_groups[0]["lr"]

    @bind
    def set_lr(self, lr: float):
        """Set learning rate."""
        _check_step_setting(lr, "learning rate")
        for group in self.param_groups:
            _check_rates(dict(group, lr=lr))
        for group in self.param_groups:
            group["lr"] = lr

    def _compress_grad_hook(self, p):
        """Compress gradient on-the-fly during backward pass."""
        # A sparse gradient stays as it is: the step refuses it before any
        # parameter moves, where an error raised here would stop the backward
        # pass halfway.
        if p.grad is None or p.grad.layout != torch.strided:
            return None
        # DistributedDataParallel reads the gradient after this hook, to
        # average it over the ranks: taken away here, each rank would step on
        # its own.  It stays, and the step compresses the averaged gradient
        # (see _synchronised_params); an entry of an earlier backward pass is
        # replaced by it, as a new entry would replace it.
        if _C.grad_read_after_accumulation(p):
            self._compressed_grads.pop(id(p), None)
            return None
        self._compressed_grads[id(p)] = _hook_entry(self, p.grad.data)
        p.grad = None
        return None

    def _decompress_grad_to_full(self, param_id, device):
        """Decompress gradient back to full resolution."""
        if param_id not in self._compressed_grads:
            return None, None
        scales, packed_signs, _shape, n, n_groups_grad, group_size = \
            self._compressed_grads[param_id]
        g_full = _C.torva_hook_decode(scales, packed_signs, n, n_groups_grad, group_size,
                                      torch.device(device))
        return g_full, n

    def _compute_sign_consistency(self, sign_history):
        """Compute consistency score from 8-bit sign history."""
        return _C.torva_sign_consistency(sign_history)

    # The loss is only handed back, so an int beyond every float raises
    # float()'s OverflowError rather than coming back as an infinity.
    @torch.no_grad()
    @bind(converters={"loss": to_strict_float})
    def step(self, loss: float = None):
        """Perform optimization step with V2 convergence improvements.

        Args:
            loss: the step's loss value (for example ``loss.item()``), or None.

        Returns:
            ``loss`` as a float, or ``float('inf')`` when it was None.
        """
        return _hooked_step_body(self, loss)

    @bind
    def zero_grad(self, set_to_none: bool = True):
        """Clear gradients."""
        self._compressed_grads.clear()
        super().zero_grad(set_to_none=set_to_none)

    def _compress_weights_if_enabled(self):
        """Placeholder."""
        return None

    @bind
    def remove_hooks(self):
        """Remove all gradient hooks."""
        for handle in self._hooks:
            handle.remove()
        self._hooks.clear()
        self._hooked_params.clear()

    @bind
    def memory_usage(self) -> str:
        """Report memory usage comparison."""
        total_params = sum(p.numel() for group in self.param_groups for p in group["params"])
        n_groups_grad = (total_params + GROUP_SIZE_GRAD - 1) // GROUP_SIZE_GRAD
        grad_bytes = n_groups_grad * 2 + (n_groups_grad + 7) // 8
        n_groups_opt = (total_params + GROUP_SIZE_OPT - 1) // GROUP_SIZE_OPT
        opt_bytes = n_groups_opt * 10
        total_bytes = grad_bytes + opt_bytes
        adam_grad_bytes = total_params * 4
        adam_opt_bytes = total_params * 8
        adam_total = adam_grad_bytes + adam_opt_bytes
        adam8_opt_bytes = total_params * 2
        adam8_total = adam_grad_bytes + adam8_opt_bytes
        grad_compression = adam_grad_bytes / grad_bytes if grad_bytes else 0
        opt_compression = adam_opt_bytes / opt_bytes if opt_bytes else 0
        adam_ratio = adam_total / total_bytes if total_bytes else 0
        adam8_ratio = adam8_total / total_bytes if total_bytes else 0
        return (
            "TORVA Memory Usage:\n  Gradients: %.2fMB (%.0fx compression)\n"
            "  Optimizer: %.2fMB (%.0fx compression)\n  Total:     %.2fMB\n"
            "Comparison:\n  Adam:      %.0fMB | TORVA is %.0fx smaller\n"
            "  Adam8bit:  %.0fMB | TORVA is %.0fx smaller"
            % (grad_bytes / 1e6, grad_compression, opt_bytes / 1e6, opt_compression,
               total_bytes / 1e6, adam_total / 1e6, adam_ratio, adam8_total / 1e6, adam8_ratio))

    @bind
    def state_dict(self):
        """Return optimizer state for checkpointing."""
        state = super().state_dict()
        v2_states = {}
        for key, record in self._v2_states.items():
            saved = {name: record[name].cpu() for name, _ in _RECORD_TENSORS}
            saved.update(prev_loss=record["prev_loss"], n=record["n"], n_groups=record["n_groups"])
            v2_states[key] = saved
        # Native state goes out as the same record.
        for key, cuda_state in self._cuda_states.items():
            tensors = _C.torva_state_export(cuda_state["buffer"], cuda_state["n_groups"])
            saved = {name: t for (name, _), t in zip(_RECORD_TENSORS, tensors)}
            saved.update(prev_loss=float("inf"), n=cuda_state["n"],
                         n_groups=cuda_state["n_groups"])
            v2_states[key] = saved
        state["torva_v2"] = {
            "step_count": self._step_count,
            "initial_lr": self.initial_lr,
            "v2_states": v2_states,
            # Which parameter each record belongs to: the identities in the
            # order of the base dictionary's parameter indices.
            "param_ids": [id(p) for group in self.param_groups for p in group["params"]],
            "compression_active": self._compression_active,
        }
        return state

    @bind
    def load_state_dict(self, state_dict):
        """Load optimizer state from checkpoint.

        The loaded state replaces the optimizer's wholesale, as the base
        class replaces its own: what the dictionary does not hold (a group
        state, the step count, the hooks' scaling) starts afresh.  The
        optimizer keeps the settings it was built with, its hooks and the
        gradients waiting for the step, which are the model's.
        """
        torva = state_dict["torva_v2"] if "torva_v2" in state_dict else None
        if torva is None:
            torva = {}
        step_count = torva.get("step_count", 0)
        initial_lr = torva.get("initial_lr", self.defaults["lr"])
        compression_active = torva.get("compression_active", False)
        v2_states, cuda_states = _received_states(self, torva)
        super().load_state_dict({k: v for k, v in state_dict.items() if k != "torva_v2"})
        self._step_count = step_count
        self.initial_lr = initial_lr
        self._compression_active = compression_active
        self._v2_states = v2_states
        self._cuda_states = cuda_states
        return None

    def __getstate__(self):
        state = super().__getstate__()
        params = {id(p): p for group in self.param_groups for p in group["params"]}
        own = {name: getattr(self, name) for name in _CARRIED_ATTRS}
        for name in _BY_IDENTITY_ATTRS:
            own[name] = {params[key]: value for key, value in getattr(self, name).items()
                         if key in params}
        own["hooked_params"] = list(self._hooked_params)
        state["torva"] = own
        return state

    def __setstate__(self, state):
        state = dict(state)
        own = state.pop("torva", None)
        # Refused before anything changes: older code took a negative norm,
        # and a load or an older pickle may carry any setting.
        groups, settings = _received_settings(state.get("param_groups", ()), own)
        if "param_groups" in state:
            state["param_groups"] = groups
        # The base class's load_state_dict hands a built optimizer its groups
        # and state through here: everything else it was built with stays.
        built = "_step_count" in vars(self)
        super().__setstate__(state)
        if built and own is None:
            return
        if own is None:
            # Pickled before TORVA carried its own state: it starts afresh
            # with the saved groups and the constructor's defaults.
            defaults = inspect.signature(TORVA.__init__).parameters
            vars(self).update(_own_attrs(self.defaults["lr"], *(
                defaults[name].default
                for name in ("max_grad_norm", "detect_anomaly", "streak_boost", "snr_floor"))))
            self._try_load_cuda()
        else:
            self._hooks, self._hooked_params, self._cuda_lib = [], [], None
            for name in _CARRIED_ATTRS:
                setattr(self, name, own[name])
            vars(self).update(settings)
            for name in _BY_IDENTITY_ATTRS:
                setattr(self, name, {id(p): value for p, value in own[name].items()})
            for p in own["hooked_params"]:
                _register_hook(self, p)
            if self._cuda_available:
                self._cuda_available = False
                self._try_load_cuda()
        _active_optimizers.append(weakref.ref(self))

    def add_param_group(self, param_group):
        """Add a parameter group; its parameters, learning rate and decay are
        checked as the constructor checks its own, before the group is added."""
        # The base class refuses what is not a dict of ordered parameters.
        if isinstance(param_group, dict) and not isinstance(param_group.get("params"), set):
            params = param_group["params"]
            if isinstance(params, torch.Tensor):
                params = [params]
            else:
                # Read an iterator once; the base class makes the same list.
                param_group["params"] = params = list(params)
            for param in params:
                if isinstance(param, tuple) and len(param) == 2:  # (name, parameter)
                    param = param[1]
                if isinstance(param, torch.Tensor):
                    _check_param_dtype(param)
            param_group.update(_group_settings(param_group, self.defaults))
        super().add_param_group(param_group)


# The entry already runs the base class's step hooks: keep the base class
# from wrapping it again.
TORVA.step.hooked = True
