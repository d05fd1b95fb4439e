#pragma once
// What a program costs, read from outside it in /proc: the CPU time and the
// context switches (voluntary and involuntary: its wake-ups) of every
// thread of a process and all processes below it, and their memory.
#include <map>
#include <string>
#include <vector>

namespace quorl::bench {

// The process and every process below it.
std::vector<int> process_tree(int root);

struct ThreadReading {
  std::string name;  // "process:thread", from their comm names
  double cpu_seconds = 0;
  long long switches = 0;
};

struct Reading {
  // CPU of the processes (utime + stime, in clock ticks), threads that
  // ended included.
  double cpu_seconds = 0;
  // Per thread, by "pid/tid".
  std::map<std::string, ThreadReading> threads;
  long long rss_kib = 0;
  long long pss_kib = 0;
  int processes = 0;
};

Reading read_usage(int root);

// Two readings of one tree, taken `seconds` apart.
struct Rates {
  // Of one core: the threads alive at the end, by the scheduler's
  // nanoseconds (the processes' ticks when ended threads took more).
  double cpu_percent = 0;
  // Context switches per second of the threads alive at the end: a thread
  // that ended between the readings takes its count with it.
  double wakeups = 0;
  // The same per thread name, summed over threads of one name, busiest
  // first.
  std::vector<std::pair<std::string, double>> wakeups_by_thread;
  std::vector<std::pair<std::string, double>> cpu_by_thread;  // % of a core
};

Rates rates_between(const Reading& before, const Reading& after, double seconds);

// One process's memory from /proc/<pid>/smaps_rollup.
struct ProcessMemory {
  std::string name;  // the program's file name
  double rss_mib = 0;
  double pss_mib = 0;
  double uss_mib = 0;  // pages only this process maps
};
std::vector<ProcessMemory> memory_of(int root);

// The CPU seconds one process has spent so far (utime + stime).
double cpu_seconds_of(int pid);

double median(std::vector<double> values);

}  // namespace quorl::bench
