// The node with the console's limits cut to a second or two and its budgets
// to a few MiB, so the end-to-end tests reach every time limit and budget
// without waiting minutes. Everything else is the real node.
#include "engine/process.hpp"

int main(int argc, char**) {
  using namespace std::chrono_literals;
  console::Limits limits;
  limits.header_timeout = 1500ms;
  limits.body_timeout = 1500ms;
  limits.keepalive_timeout = 2000ms;
  limits.send_timeout = 1500ms;
  limits.lingering_time = 2000ms;
  limits.lingering_timeout = 500ms;
  limits.lingering_bytes = 4 * 1024 * 1024;
  limits.close_timeout = 1000ms;
  limits.connection_body_budget = 4 * 1024 * 1024;
  limits.node_body_budget = 12 * 1024 * 1024;
  limits.connection_answer_budget = 24 * 1024 * 1024;
  limits.node_answer_budget = 48 * 1024 * 1024;
  limits.budget_wait = 1000ms;
  limits.max_connections = 24;
  engine::run_process(argc, limits);
}
