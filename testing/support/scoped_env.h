#pragma once
// Environment variables for one scope, for the code under test.
//
//   testsupport::ScopedEnv env({{"SUDO_UID", "1000"}, {"PKEXEC_UID", std::nullopt}});
//
// ScopedEnv layers the variables over core::Getenv and core::Environ (what
// the packages read, and what they hand to children they start); the
// process's own environment is left alone. ScopedProcessEnv changes the real
// one, only for code that reads it behind our back (libcurl's proxy
// variables, core's command runner); it is not safe with other threads.

#include <stdlib.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"

namespace zanthera::testsupport {

using EnvVars = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Sets (a value) or unsets (nothing) variables as the packages see them.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<EnvVars::value_type> vars) : vars_(std::make_shared<EnvVars>(vars)) {
    auto vars_ptr = vars_;
    auto get_prev = std::make_shared<GetFn>();
    *get_prev = core::Getenv.Swap([vars_ptr, get_prev](const std::string& name) -> std::optional<std::string> {
      for (auto it = vars_ptr->rbegin(); it != vars_ptr->rend(); ++it) {
        if (it->first == name) return it->second;
      }
      return (*get_prev)(name);
    });
    auto env_prev = std::make_shared<EnvFn>();
    *env_prev = core::Environ.Swap([vars_ptr, env_prev] {
      std::vector<std::string> out;
      for (auto& entry : (*env_prev)()) {
        bool replaced = false;
        for (const auto& [name, value] : *vars_ptr) replaced |= entry.starts_with(name + "=");
        if (!replaced) out.push_back(std::move(entry));
      }
      for (const auto& [name, value] : *vars_ptr) {
        if (value) out.push_back(name + "=" + *value);
      }
      return out;
    });
    get_prev_ = get_prev;
    env_prev_ = env_prev;
  }
  ~ScopedEnv() {
    core::Getenv.Swap(std::move(*get_prev_));
    core::Environ.Swap(std::move(*env_prev_));
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  using GetFn = decltype(core::Getenv)::Fn;
  using EnvFn = decltype(core::Environ)::Fn;
  std::shared_ptr<EnvVars> vars_;
  std::shared_ptr<GetFn> get_prev_;
  std::shared_ptr<EnvFn> env_prev_;
};

// Sets or unsets variables of the process itself for one scope and restores
// what was there before.
class ScopedProcessEnv {
 public:
  ScopedProcessEnv(std::initializer_list<EnvVars::value_type> vars) : ScopedProcessEnv(EnvVars(vars)) {}
  // The same for a list built at run time.
  explicit ScopedProcessEnv(const EnvVars& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      Set(name, value);
    }
  }
  ~ScopedProcessEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Set(it->first, it->second);
  }
  ScopedProcessEnv(const ScopedProcessEnv&) = delete;
  ScopedProcessEnv& operator=(const ScopedProcessEnv&) = delete;

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  EnvVars saved_;
};

}  // namespace zanthera::testsupport
