// Figure: delivery under contention.  1,000 deliveries to one agent from 8 senders at once against
// the same 1,000 from one sender, each a `kiv deliver` process, and what contention costs the
// senders: messages confirmed but not in the spool, and deliveries refused as "database is
// locked".  Any other failed delivery stops the figure.
#include <set>
#include <thread>

#include "figures.hpp"
#include "fixtures.hpp"

namespace bench {

namespace {

constexpr int kDeliveries = 1000;
constexpr int kSenders = 8;
constexpr const char* kRecipient = "agent-00000";

// What a batch of deliveries did.
struct Batch {
  Cost cost;
  std::vector<std::string> confirmed;  // bodies of deliveries that exited 0
  int locked = 0;
  std::string failure;
};

// One sender's share: `count` deliveries in turn, bodies numbered from `first`.
void send(const Home& home, int sender, int first, int count, std::string_view tag, Batch& out) {
  const harness::Command command =
      home.kiv({"deliver", kRecipient, "sender-" + std::to_string(sender)}, "");
  for (int k = first; k < first + count; ++k) {
    const std::string body = std::string(tag) + " message " + std::to_string(k);
    const harness::RunOutcome outcome = harness::run_process(command, body);
    if (outcome.ok() && outcome.output().exit_code == 0 && outcome.output().err.total == 0) {
      out.confirmed.push_back(body);
      continue;
    }
    if (outcome.ok() && outcome.output().exit_code != 0 &&
        outcome.output().err.bytes.find("database is locked") != std::string::npos) {
      ++out.locked;
      continue;
    }
    out.failure = problem(outcome, Expect{}, "deliver", kNoBound);
    return;
  }
}

// `senders` senders at once share kDeliveries deliveries; the spool starts empty.
Batch deliver_all(const Home& home, int senders, std::string_view tag) {
  const fs::path perch = home.perch(kRecipient);
  for (const char* leftover :
       {"spool.db", "spool.db-journal", "spool.db-wal", "spool.db-shm", ".has-messages"}) {
    remove_tree(perch / leftover);
  }
  std::vector<Batch> shares(static_cast<std::size_t>(senders));
  const Stopwatch watch;
  {
    std::vector<std::jthread> threads;
    for (int s = 0; s < senders; ++s) {
      const int first = kDeliveries * s / senders, last = kDeliveries * (s + 1) / senders;
      threads.emplace_back(send, std::cref(home), s, first, last - first, tag,
                           std::ref(shares[static_cast<std::size_t>(s)]));
    }
  }
  Batch batch;
  batch.cost = watch.elapsed();
  for (Batch& share : shares) {
    if (batch.failure.empty()) batch.failure = share.failure;
    batch.locked += share.locked;
    batch.confirmed.insert(batch.confirmed.end(), share.confirmed.begin(), share.confirmed.end());
  }
  return batch;
}

// Confirmed deliveries whose message is not in the spool.
int lost(const Home& home, const Batch& batch) {
  const fs::path db = home.perch(kRecipient) / "spool.db";
  if (batch.confirmed.empty()) return 0;
  const std::vector<std::string> bodies = spool_bodies(db);
  const std::set<std::string> stored(bodies.begin(), bodies.end());
  int missing = 0;
  for (const std::string& body : batch.confirmed) missing += stored.count(body) == 0 ? 1 : 0;
  return missing;
}

}  // namespace

void add_deliver_figures(const Setup& setup) {
  const std::string name = "deliver";
  setup.figures->push_back({"6  1,000 deliveries: 8 senders at once / 1 sender", name, "ratio",
                            Goal::none(), Unit::Ratio, "cpu_ratio"});
  setup.figures->push_back(
      {"6  deliveries confirmed but lost", name, "lost", Goal::at_most(0), Unit::Count, "", true});
  setup.figures->push_back({"6  deliveries refused: database is locked", name, "locked",
                            Goal::at_most(0), Unit::Count, "", true});
  const Programs programs = setup.programs;
  auto shared = std::make_shared<Shared<Home>>();
  add_benchmark(setup, name, 1, [=](benchmark::State& state) {
    const Home* home = shared->get(state, [&] {
      Home built(programs.kiv);
      built.add_agent(kRecipient, session_id(0));
      return built;
    });
    if (home == nullptr) return;
    Pair totals;
    int lost_messages = 0, locked = 0;
    std::string failure;
    for (auto _ : state) {
      for (const int senders : {kSenders, 1}) {
        const Batch batch = deliver_all(*home, senders, senders == 1 ? "alone" : "together");
        if (!batch.failure.empty()) {
          failure = batch.failure;
          break;
        }
        (senders == 1 ? totals.b : totals.a) += batch.cost;
        totals.rounds += senders == 1 ? 1 : 0;
        lost_messages += lost(*home, batch);
        locked += batch.locked;
      }
      if (!failure.empty()) break;
    }
    if (!failure.empty()) return shared->fail(state, failure);
    set_ratio_counters(state, totals);
    state.counters["lost"] = lost_messages;
    state.counters["locked"] = locked;
  });
}

}  // namespace bench
