// The connection table displaces the connection that loses least when the
// console is full, and the budgets take bytes from both scopes or neither.
#include "console/budget.hpp"
#include "console/connections.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using console::Budget;
using console::ConnectionTable;
using console::Hold;
using console::Phase;

struct Table {
  boost::asio::io_context io;
  std::shared_ptr<ConnectionTable> table = ConnectionTable::create(3);
  std::map<std::string, std::shared_ptr<ConnectionTable::Entry>> live;
  std::vector<std::string> closed;

  bool admit(const std::string& name, Phase phase) {
    auto e = table->admit(io.get_executor(), [this, name] {
      closed.push_back(name);
      live.erase(name);  // the connection ends: its entry goes
    });
    if (!e) return false;
    e->set(phase);
    live[name] = e;
    io.restart();
    io.run();
    return true;
  }
};

TEST(ConnectionTable, DisplacesIdleThenReceivingOldestFirstNeverBusy) {
  Table t;
  ASSERT_TRUE(t.admit("busy1", Phase::busy));
  ASSERT_TRUE(t.admit("receiving1", Phase::receiving));
  ASSERT_TRUE(t.admit("idle1", Phase::idle));
  EXPECT_TRUE(t.closed.empty());

  ASSERT_TRUE(t.admit("busy2", Phase::busy));  // full: the idle one goes
  EXPECT_EQ(t.closed, std::vector<std::string>{"idle1"});

  ASSERT_TRUE(t.admit("busy3", Phase::busy));  // no idle one left: the one still receiving
  EXPECT_EQ(t.closed, (std::vector<std::string>{"idle1", "receiving1"}));

  EXPECT_FALSE(t.admit("turned_away", Phase::busy));  // every connection is busy
  EXPECT_EQ(t.closed.size(), 2u);
  EXPECT_EQ(t.table->size(), 3u);

  t.live.erase("busy1");  // a connection ends: room again, nobody displaced
  EXPECT_TRUE(t.admit("late", Phase::idle));
  EXPECT_EQ(t.closed.size(), 2u);
}

TEST(ConnectionTable, AnEntryThatLeftIsNeitherCountedNorClosed) {
  Table t;
  ASSERT_TRUE(t.admit("a", Phase::idle));
  t.live["a"]->leave();  // the connection is over; a handler may still hold the entry
  EXPECT_EQ(t.table->size(), 0u);
  ASSERT_TRUE(t.admit("b", Phase::idle));
  ASSERT_TRUE(t.admit("c", Phase::idle));
  ASSERT_TRUE(t.admit("d", Phase::idle));
  EXPECT_TRUE(t.closed.empty());
}

TEST(Budget, TakesFromBothOrNeitherAndAdmitsOneLargeThingAlone) {
  auto conn = std::make_shared<Budget>(10);
  auto node = std::make_shared<Budget>(15);
  Hold a(conn, node), b(conn, node);
  EXPECT_TRUE(a.grow(8));
  EXPECT_FALSE(b.grow(3));  // the connection's budget is short
  EXPECT_EQ(node->used(), 8u);

  Hold c(std::make_shared<Budget>(10), node);
  EXPECT_FALSE(c.grow(8));  // the node's budget is short: nothing taken from the connection's
  EXPECT_TRUE(c.grow(7));
  a.release();
  EXPECT_EQ(conn->used(), 0u);
  EXPECT_EQ(node->used(), 7u);

  // More than the whole budget passes when nothing else is held, and only then.
  auto alone = std::make_shared<Budget>(4);
  Hold big(alone, nullptr), small(alone, nullptr);
  EXPECT_TRUE(big.grow(100));
  EXPECT_FALSE(small.grow(1));
  big = Hold();
  EXPECT_EQ(alone->used(), 0u);
  EXPECT_TRUE(small.grow(1));
}

}  // namespace
