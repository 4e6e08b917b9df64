/*
 * Runs localedef once per requested locale, one after another, and stops with an exception at the
 * first that fails. The results lie side by side in the temporary folder, each under its full
 * locale name, next to the file that catches localedef's messages.
 */
#include "tests/support/test_locales.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

// Runs localedef; what it said when it failed, empty when it did not.
std::string Localedef(const std::string& source, const std::string& charmap, const std::string& output,
                      const std::string& errors) {
  std::vector<std::string> words = {"localedef", "-i", source, "-f", charmap, output};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Truncated on each run, so a failure message holds only the output of the locale that failed.
  posix_spawn_file_actions_addopen(&actions, 1, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "localedef", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return "cannot run localedef (the locales package)";
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A nonzero exit status and death by a signal both count as failure.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::ifstream file(errors);
  return "localedef " + output + " failed: " +
         std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

// path_ is copied from folder_, which therefore has to be declared before it.
TestLocales::TestLocales(const std::vector<std::string>& names) : path_(folder_.path().string()) {
  for (const std::string& name : names) {
    // "de_DE.ISO-8859-1" splits into the source "de_DE" and the charmap "ISO-8859-1".
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos) throw std::invalid_argument("a locale needs its charmap: " + name);
    const std::string failure =
        Localedef(name.substr(0, dot), name.substr(dot + 1), path_ + "/" + name, path_ + "/localedef-errors");
    if (!failure.empty()) throw std::runtime_error(failure);
  }
}

}  // namespace testsupport
