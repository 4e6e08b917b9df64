#pragma once
// What a stream a test handed to the code under test (a std::tmpfile()) holds.

#include <cstdio>
#include <string>

namespace testsupport {

inline std::string StreamContents(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
  return text;
}

}  // namespace testsupport
