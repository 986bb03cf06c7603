/*
 * Reads small /proc files whole, then picks single fields out of the text.
 */
#include "bench/pages/proc_stats.h"

#include <fstream>
#include <sstream>

std::string read_text(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int parent_of(int pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold spaces or ')', so the last ')' ends it: "7 (a) b) S 3"
  // gives state S and parent 3.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  int parent = -1;
  fields >> state >> parent;
  return parent;
}

double main_thread_ns(int pid) {
  std::string p = std::to_string(pid);
  std::istringstream fields(read_text("/proc/" + p + "/task/" + p + "/schedstat"));
  // Stays 0 when the file cannot be read.
  double ns = 0;
  fields >> ns;
  return ns;
}
