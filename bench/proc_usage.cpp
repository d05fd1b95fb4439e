/*
 * Reads a process's cost from /proc: process_tree walks the process and every descendant, and
 * read_usage sums each process's CPU ticks, RSS and PSS while keeping each thread's scheduler CPU
 * time and context switches keyed by "pid/tid". rates_between takes two such readings, matches
 * threads by that key and turns the differences into per-second and percent-of-a-core figures,
 * grouped by thread name. memory_of reads each process's smaps_rollup. A file that cannot be read
 * comes back empty and counts as zero.
 */
#include "proc_usage.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "test_support.hpp"

namespace quorl::bench {
namespace {

// atoll skips the spaces after "key:" and stops at the " kB" suffix; an absent key gives 0.
long long status_value(const std::string& text, const std::string& key) {
  const auto at = text.find(key + ":");
  if (at == std::string::npos) return 0;
  return std::atoll(text.c_str() + at + key.size() + 1);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// utime + stime of a /proc/.../stat line.
double stat_cpu_seconds(const std::string& stat) {
  // rfind is used because the name in parentheses may itself hold spaces or ')'. Skipping ") "
  // makes fields[0] the line's third field, so fields[11] and fields[12] are fields 14 and 15.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // Fields 14 and 15 of the whole line.
  if (fields.size() <= 12) return 0;
  // sysconf is read once. At 100 ticks a second, 250 ticks give 2.5 s.
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return static_cast<double>(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) /
         ticks;
}

std::vector<std::pair<std::string, double>> busiest_first(std::map<std::string, double> by_name) {
  std::vector<std::pair<std::string, double>> out(by_name.begin(), by_name.end());
  // The sort puts the largest value first; the order of equal values is not kept.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

}  // namespace

std::vector<int> process_tree(int root) {
  std::vector<int> out{root};
  // An index is used, not an iterator, because push_back grows the vector being walked, which
  // appends descendants at every depth breadth-first.
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const int child : test::child_pids(out[i])) out.push_back(child);
  }
  return out;
}

Reading read_usage(int root) {
  Reading r;
  for (const int pid : process_tree(root)) {
    const std::filesystem::path dir = "/proc/" + std::to_string(pid);
    const std::string stat = test::read_file(dir / "stat");
    // A process that has exited since it was listed has no stat, so it is skipped and not counted.
    if (stat.empty()) continue;
    ++r.processes;
    r.cpu_seconds += stat_cpu_seconds(stat);
    const std::string process = trimmed(test::read_file(dir / "comm"));
    std::error_code ec;
    // The error_code form makes a vanished task directory yield no entries instead of throwing.
    for (const auto& task : std::filesystem::directory_iterator(dir / "task", ec)) {
      const std::string status = test::read_file(task.path() / "status");
      ThreadReading t;
      // The main thread bears the process's name: told apart from the
      // threads that inherited it.
      const bool main_thread = task.path().filename() == std::to_string(pid);
      t.name =
          process + ":" + (main_thread ? "main" : trimmed(test::read_file(task.path() / "comm")));
      // The scheduler's own account, in nanoseconds: the ticks of "stat"
      // are too coarse for a thread that wakes for microseconds.
      t.cpu_seconds =
          static_cast<double>(std::atoll(test::read_file(task.path() / "schedstat").c_str())) / 1e9;
      t.switches = status_value(status, "voluntary_ctxt_switches") +
                   status_value(status, "nonvoluntary_ctxt_switches");
      // The name can repeat across threads, but "pid/tid" cannot, and rates_between matches on
      // this key.
      r.threads[std::to_string(pid) + "/" + task.path().filename().string()] = t;
    }
    r.rss_kib += status_value(test::read_file(dir / "status"), "VmRSS");
    r.pss_kib += status_value(test::read_file(dir / "smaps_rollup"), "Pss");
  }
  return r;
}

Rates rates_between(const Reading& before, const Reading& after, double seconds) {
  Rates rates;
  std::map<std::string, double> wakeups, cpu;
  long long total = 0;
  double spent_by_threads = 0;
  for (const auto& [id, thread] : after.threads) {
    const auto earlier = before.threads.find(id);
    const bool seen = earlier != before.threads.end();
    // A thread missing from the earlier reading counts its whole total as happening in the
    // interval.
    const long long switches = thread.switches - (seen ? earlier->second.switches : 0);
    const double spent = thread.cpu_seconds - (seen ? earlier->second.cpu_seconds : 0);
    total += switches;
    spent_by_threads += spent;
    wakeups[thread.name] += static_cast<double>(switches) / seconds;
    // For example, 0.2 s over a 2 s interval gives 10% of a core.
    cpu[thread.name] += spent / seconds * 100.0;
  }
  rates.wakeups = static_cast<double>(total) / seconds;
  // The threads alive at the end, to the nanosecond, unless threads that
  // ended took more with them than the ticks of the processes' own
  // account can miss.
  const double by_processes = after.cpu_seconds - before.cpu_seconds;
  // With threads at 1.00 s, processes at 1.03 s keep the thread figure and 1.10 s replaces it.
  const double spent = by_processes > spent_by_threads + 0.05 ? by_processes : spent_by_threads;
  rates.cpu_percent = spent / seconds * 100.0;
  rates.wakeups_by_thread = busiest_first(std::move(wakeups));
  rates.cpu_by_thread = busiest_first(std::move(cpu));
  return rates;
}

std::vector<ProcessMemory> memory_of(int root) {
  std::vector<ProcessMemory> out;
  for (const int pid : process_tree(root)) {
    const std::filesystem::path dir = "/proc/" + std::to_string(pid);
    const std::string rollup = test::read_file(dir / "smaps_rollup");
    if (rollup.empty()) continue;
    ProcessMemory m;
    std::error_code ec;
    // If the exe link cannot be read, the name is left empty.
    m.name = std::filesystem::read_symlink(dir / "exe", ec).filename().string();
    m.rss_mib = static_cast<double>(status_value(rollup, "Rss")) / 1024.0;
    m.pss_mib = static_cast<double>(status_value(rollup, "Pss")) / 1024.0;
    // Both values are in kB and are summed before being turned into MiB.
    m.uss_mib = static_cast<double>(status_value(rollup, "Private_Clean") +
                                    status_value(rollup, "Private_Dirty")) /
                1024.0;
    out.push_back(m);
  }
  return out;
}

double cpu_seconds_of(int pid) {
  return stat_cpu_seconds(test::read_file("/proc/" + std::to_string(pid) + "/stat"));
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // {1,3,5,7} gives (3+5)/2 = 4.
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace quorl::bench
