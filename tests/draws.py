"""Inputs that test tables draw at import."""

import torch


def normal_draws(seed):
    """A torch.randn(*shape) of a generator of its own, seeded with `seed`.

    torch seeds its global generator anew in every process, and what a module
    draws from it at import depends on what ran before; a table drawn from its
    own generator is the same in every process and every selection of tests.
    """
    generator = torch.Generator().manual_seed(seed)
    return lambda *shape: torch.randn(*shape, generator=generator)
