#pragma once
// A console reporter that also keeps every repetition's counters, so a
// benchmark program can print medians and ratios once all runs are done.
// Runs are named by function and arguments ("BM_Yamux/streams:8/..."),
// without the repetition and timing suffixes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

class RepetitionMedians : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      for (const auto& [counter, value] : r.counters) values_[counter][name].push_back(value.value);
    }
  }

  // The median of `counter` over the repetitions of run `name`, if it ran.
  std::optional<double> median(const std::string& name, const std::string& counter = "bytes_per_second") const {
    auto c = values_.find(counter);
    if (c == values_.end()) return std::nullopt;
    auto v = c->second.find(name);
    if (v == c->second.end() || v->second.empty()) return std::nullopt;
    return median_of(v->second);
  }

  // Every run that reported `counter`, with its median.
  std::map<std::string, double> medians(const std::string& counter = "bytes_per_second") const {
    std::map<std::string, double> out;
    if (auto c = values_.find(counter); c != values_.end())
      for (const auto& [name, v] : c->second) out[name] = median_of(v);
    return out;
  }

 private:
  static double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

  std::map<std::string, std::map<std::string, std::vector<double>>> values_;  // counter -> run -> values
};
