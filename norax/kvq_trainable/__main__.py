# The self-test, `python -m norax.kvq_trainable`: converts a small model and
# runs one forward and backward pass through it.

import torch
import torch.nn as nn
import torch.nn.functional as F

# The self-test runs among the package's public names, as it ran in
# the single module's namespace.
from . import *  # noqa: F401,F403

print("=" * 60)
print("TORVA TRAINABLE WEIGHTS TEST")
print("=" * 60)

class TestModel(nn.Module):
    def __init__(self):
        super().__init__()
        self.embed = nn.Embedding(1000, 256)
        self.fc1 = nn.Linear(256, 512)
        self.fc2 = nn.Linear(512, 256)
        self.fc3 = nn.Linear(256, 10)

    def forward(self, x):
        x = self.embed(x)
        x = F.relu(self.fc1(x))
        x = F.relu(self.fc2(x))
        return self.fc3(x.mean(dim=1))

print("\n1. Creating model...")
model = TestModel()

print("\n2. Enabling TORVA training...")
model = make_kvq_trainable(model, error_bits=2)

print("\n3. Testing forward pass...")
x = torch.randint(0, 1000, (4, 32))
out = model(x)
print("  Output shape: " + str(out.shape))

print("\n4. Testing backward pass...")
y = torch.randint(0, 10, (4,))
loss = F.cross_entropy(out, y)
loss.backward()
print("  Loss: " + format(loss.item(), ".4f"))

print("\n" + "=" * 60)
print("TORVA: All tests passed!")
print("=" * 60)
