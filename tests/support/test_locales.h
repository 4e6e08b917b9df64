#pragma once
// 8-bit locales for the tests, made with localedef into a folder of the
// test's own, so nothing outside it changes: a program finds them when its
// environment has LOCPATH=path() (glibc looks there first) and names one in
// LC_ALL, LC_CTYPE or LANG.

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

// Latin-1 and Latin-2, as users in western and central Europe have them.
inline constexpr const char* kLatin1Locale = "de_DE.ISO-8859-1";
inline constexpr const char* kLatin2Locale = "cs_CZ.ISO-8859-2";

class TestLocales {
 public:
  // Makes each locale "language_TERRITORY.CHARMAP" from the system's
  // sources (the locales package). Throws std::runtime_error when localedef
  // fails.
  explicit TestLocales(const std::vector<std::string>& names = {kLatin1Locale, kLatin2Locale});

  const std::string& path() const { return path_; }
  // "LOCPATH=" + path().
  std::string LocPath() const { return "LOCPATH=" + path_; }

 private:
  TempDir folder_{"teplota-locales"};
  std::string path_;
};

}  // namespace testsupport
