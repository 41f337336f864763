// The leaf uses of a running backward pass.

#include "autograd/pass_uses.h"

#include <c10/util/Exception.h>
#include <torch/csrc/autograd/graph_task.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace norax {
namespace autograd {

at::Tensor pass_leaf_uses() {
  using torch::autograd::Node;
  const auto* nodes = torch::autograd::get_current_graph_task_nodes_in_graph();
  const auto* exec_info = torch::autograd::get_current_graph_task_exec_info();
  TORCH_CHECK(nodes != nullptr && exec_info != nullptr,
              "pass_leaf_uses must be called inside a backward pass");
  std::unordered_map<const Node*, int64_t> counts;
  for (const Node* node : *nodes) {
    // An empty exec_info runs every node of the graph; otherwise only the
    // ones it marks (autograd.grad, backward(inputs=...)).
    if (!exec_info->empty()) {
      const auto it = exec_info->find(const_cast<Node*>(node));
      if (it == exec_info->end() || !it->second.should_execute()) continue;
    }
    for (const auto& edge : node->next_edges()) {
      const Node* next = edge.function.get();
      if (next != nullptr && next->topological_nr() == 0) ++counts[next];
    }
  }
  std::vector<std::pair<int64_t, int64_t>> rows;
  rows.reserve(counts.size());
  for (const auto& [leaf, count] : counts)
    rows.emplace_back(static_cast<int64_t>(reinterpret_cast<std::uintptr_t>(leaf)), count);
  std::sort(rows.begin(), rows.end());
  at::Tensor table = at::empty({static_cast<int64_t>(rows.size()), 2}, at::kLong);
  int64_t* out = table.data_ptr<int64_t>();
  for (const auto& [address, count] : rows) {
    *out++ = address;
    *out++ = count;
  }
  return table;
}

int64_t leaf_uses_of(const at::Tensor& uses, const torch::autograd::Node* leaf) {
  TORCH_CHECK(uses.scalar_type() == at::kLong && uses.dim() == 2 && uses.size(1) == 2 &&
                  uses.device().is_cpu(),
              "uses must be a CPU int64 tensor of shape [k, 2] made by pass_leaf_uses, got ",
              uses.scalar_type(), " of shape ", uses.sizes(), " on ", uses.device());
  const at::Tensor rows = uses.contiguous();
  const int64_t* p = rows.data_ptr<int64_t>();
  const int64_t k = rows.size(0);
  const auto address = static_cast<int64_t>(reinterpret_cast<std::uintptr_t>(leaf));
  // Rows sorted by address: a binary search (a table not from pass_leaf_uses
  // gives a wrong count, never a wrong read).
  int64_t lo = 0, hi = k;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (p[2 * mid] < address) lo = mid + 1; else hi = mid;
  }
  return lo < k && p[2 * lo] == address ? p[2 * lo + 1] : 0;
}

}  // namespace autograd
}  // namespace norax
