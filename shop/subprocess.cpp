#include "shop/subprocess.h"

#include <utility>

extern char** environ;

namespace ekvo::agent {

ExecArgs::ExecArgs(std::vector<std::string> args, const std::vector<std::string>& drop) : args_(std::move(args)) {
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool dropped = false;
    for (const std::string& d : drop) dropped = dropped || entry.rfind(d + "=", 0) == 0;
    if (!dropped) env_.push_back(entry);
  }
  for (std::string& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (std::string& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

}  // namespace ekvo::agent
