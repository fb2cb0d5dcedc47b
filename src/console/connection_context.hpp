#pragma once
// What one console connection works with besides its stream and the route
// table: the limits, its own memory budgets and the node's, and its entry
// in the connection table (through which it says what phase it is in).
//
// Made by the server for every accepted connection; the framings (HTTP/1.1,
// HTTP/2) read it on the connection's executor. Tests and fuzz targets
// make a standalone one: budgets of its own, no table.
#include "console/budget.hpp"
#include "console/config.hpp"
#include "console/connections.hpp"
#include "console/counters.hpp"
#include "console/message.hpp"

#include <memory>

namespace console {

// The node-wide budgets, shared by every connection.
struct NodeBudgets {
  std::shared_ptr<Budget> bodies;
  std::shared_ptr<Budget> answers;

  static NodeBudgets from(const Limits& limits) {
    return {std::make_shared<Budget>(limits.node_body_budget), std::make_shared<Budget>(limits.node_answer_budget)};
  }
};

struct ConnectionContext {
  Limits limits;
  std::shared_ptr<Budget> bodies;       // request bodies held by this connection
  std::shared_ptr<Budget> answers;      // retrieval answers held for this connection
  NodeBudgets node;
  std::shared_ptr<ConnectionTable::Entry> entry;  // null outside the server
  std::shared_ptr<Counters> counters;             // null outside the server

  static ConnectionContext make(const Limits& limits, NodeBudgets node) {
    return ConnectionContext{limits, std::make_shared<Budget>(limits.connection_body_budget),
                             std::make_shared<Budget>(limits.connection_answer_budget), std::move(node), nullptr,
                             nullptr};
  }
  static ConnectionContext standalone(const Limits& limits = {}) { return make(limits, NodeBudgets::from(limits)); }

  void set_phase(Phase p) const {
    if (entry) entry->set(p);
  }
  // A request this framing answered itself, before any handler.
  void refused(unsigned status) const {
    if (counters) counters->refused(status);
  }
  // A hold for one request body, against this connection's and the node's budgets.
  Hold body_hold() const { return Hold(bodies, node.bodies); }
  // The scope handed to one request's handler.
  std::shared_ptr<RequestScope> new_scope() const {
    auto scope = std::make_shared<RequestScope>();
    scope->connection_answers = answers;
    scope->node_answers = node.answers;
    scope->budget_wait = limits.budget_wait;
    return scope;
  }
};

}  // namespace console
