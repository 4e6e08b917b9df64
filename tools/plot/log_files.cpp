#include "tools/plot/log_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace plot {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kReadingLabel = "Namerena teplota je :";
constexpr std::string_view kAverageLabel = "Prumerna teplota po 5 merenich je:";
constexpr std::string_view kUnit = " st.Celsia";
constexpr std::string_view kCsvHeader = "time,kind,text,celsius";
constexpr std::size_t kMaxShown = 60;

// A line as a message shows it: control bytes escaped, long ones cut.
std::string Shown(std::string_view line) {
  std::string shown;
  for (char c : line.substr(0, kMaxShown)) {
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (static_cast<unsigned char>(c) < 32) {
      shown += '?';
    } else {
      shown += c;
    }
  }
  if (line.size() > kMaxShown) shown += "...";
  return shown;
}

std::string LineError(const std::string& name, std::size_t line, const std::string& what) {
  return name + ": line " + std::to_string(line) + ": " + what;
}

// Splits at CR LF; a rest after the last line end is a line cut short.
struct Lines {
  std::vector<std::string_view> whole;
  std::string_view cut;
};

Lines SplitLines(std::string_view bytes) {
  Lines lines;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find(kLineEnd, start)) != std::string_view::npos; start = end + kLineEnd.size()) {
    lines.whole.push_back(bytes.substr(start, end - start));
  }
  lines.cut = bytes.substr(start);
  return lines;
}

std::string CutNote(const std::string& name, std::size_t line, std::string_view cut) {
  return name + ": line " + std::to_string(line) + " is cut short (\"" + Shown(cut) + "\"), left out";
}

// Whether the lines of a fixed log end in LF alone, as a copy through a
// program that converts line ends leaves them: its first line is a whole
// line of the log, ended by LF without the CR before it. A reading's own
// LF cannot pass for that, since the line's unit comes after the reading.
bool EndsLinesInLf(std::string_view bytes) {
  const std::size_t end = bytes.find('\n');
  if (end == std::string_view::npos) return false;
  const std::string_view first = bytes.substr(0, end);
  return !first.ends_with('\r') && first.ends_with(kUnit);
}

std::string LfError(const std::string& name) {
  return name + ": its lines end in LF, not in CR LF as teplota writes them";
}

// A plain decimal: an optional "-", digits, optionally "." and digits.
std::optional<double> PlainDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = text[0] == '-' ? 1 : 0;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (digits == 0) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    ++i;
    std::size_t decimals = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++decimals;
    if (decimals == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> ReadingValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string digits;
  bool point = false;
  bool any = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      any = true;
    } else if (c == '.' && !point) {
      digits += c;
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!any && !point) return std::nullopt;
  if (!any) return 0.0;  // a lone point is 0
  if (digits.front() == '.') digits.insert(digits.begin(), '0');
  if (digits.back() == '.') digits.pop_back();
  double value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed);
  return negative && value != 0 ? -value : value;
}

Parsed<LogReading> ParseTemperatureLog(std::string_view bytes, const std::string& name) {
  Parsed<LogReading> parsed;
  if (EndsLinesInLf(bytes)) {
    parsed.error = LfError(name);
    return parsed;
  }
  const Lines lines = SplitLines(bytes);
  for (std::size_t i = 0; i < lines.whole.size(); ++i) {
    const std::string_view line = lines.whole[i];
    const bool framed = line.size() >= kReadingLabel.size() + kUnit.size() + 1 && line.starts_with(kReadingLabel) &&
                        line.ends_with(kUnit);
    const std::size_t length = framed ? line.size() - kReadingLabel.size() - kUnit.size() : 0;
    if (!framed || length > 5) {
      parsed.error = LineError(name, i + 1, "not a reading line: \"" + Shown(line) + "\"");
      return parsed;
    }
    const std::string_view text = line.substr(kReadingLabel.size(), length);
    parsed.items.push_back({std::string(text), ReadingValue(text)});
  }
  if (!lines.cut.empty()) parsed.notes.push_back(CutNote(name, lines.whole.size() + 1, lines.cut));
  return parsed;
}

Parsed<double> ParseAverageLog(std::string_view bytes, const std::string& name) {
  Parsed<double> parsed;
  if (EndsLinesInLf(bytes)) {
    parsed.error = LfError(name);
    return parsed;
  }
  const Lines lines = SplitLines(bytes);
  for (std::size_t i = 0; i < lines.whole.size(); ++i) {
    const std::string_view line = lines.whole[i];
    std::optional<double> value;
    if (line.size() > kAverageLabel.size() + kUnit.size() && line.starts_with(kAverageLabel) && line.ends_with(kUnit)) {
      value = PlainDecimal(line.substr(kAverageLabel.size(), line.size() - kAverageLabel.size() - kUnit.size()));
    }
    if (!value) {
      parsed.error = LineError(name, i + 1, "not an average line: \"" + Shown(line) + "\"");
      return parsed;
    }
    parsed.items.push_back(*value);
  }
  if (!lines.cut.empty()) parsed.notes.push_back(CutNote(name, lines.whole.size() + 1, lines.cut));
  return parsed;
}

namespace {

// One CSV record (RFC 4180) from `at`: its fields, and whether a line end
// closed it. Counts the line breaks it passes in `line`.
struct Record {
  std::vector<std::string> fields;
  bool ended = false;
  std::string error;
};

Record ReadRecord(std::string_view bytes, std::size_t& at, std::size_t& line) {
  Record record;
  std::string field;
  for (;;) {
    if (at < bytes.size() && bytes[at] == '"') {
      ++at;
      for (;;) {
        if (at >= bytes.size()) {
          record.error = "a quoted field does not end";
          return record;
        }
        // The logger's texts never hold a CR (it ends a reading), so a
        // CR LF inside quotes is the end of a row that was cut inside
        // them: the rows after it are not taken into the field.
        if (bytes.substr(at).starts_with(kLineEnd)) {
          record.error = "a quoted field does not end on its line";
          return record;
        }
        const char c = bytes[at++];
        if (c == '"') {
          if (at < bytes.size() && bytes[at] == '"') {
            field += '"';
            ++at;
            continue;
          }
          break;
        }
        if (c == '\n') ++line;
        field += c;
      }
      if (at < bytes.size() && bytes[at] != ',' && bytes[at] != '\r' && bytes[at] != '\n') {
        record.error = "text after a quoted field";
        return record;
      }
    } else {
      while (at < bytes.size() && bytes[at] != ',' && bytes[at] != '\r' && bytes[at] != '\n') {
        if (bytes[at] == '"') {
          record.error = "a quote inside a field that is not quoted";
          return record;
        }
        field += bytes[at++];
      }
    }
    record.fields.push_back(std::move(field));
    field.clear();
    if (at >= bytes.size()) return record;
    const char c = bytes[at++];
    if (c == ',') continue;
    if (c == '\r') {
      if (at >= bytes.size() || bytes[at] != '\n') {
        record.error = "a carriage return without its line feed";
        return record;
      }
      ++at;
    }
    ++line;
    record.ended = true;
    return record;
  }
}

// Where the row that starts at `start` ends when it is broken: after the
// first CR LF from there, or after LF alone in a file whose line ends were
// converted. There is one: a row without a line end is cut short instead.
std::size_t EndOfBrokenRow(std::string_view bytes, std::size_t start) {
  if (const std::size_t end = bytes.find(kLineEnd, start); end != std::string_view::npos) return end + 2;
  return bytes.find('\n', start) + 1;
}

// What is wrong with a record below the header (its fields, and its bytes
// to show), or empty when it is a row, which is then filled in.
std::string RowProblem(const std::vector<std::string>& fields, std::string_view record, CsvRow& row) {
  if (fields.size() != 4) {
    return "expected 4 fields (" + std::string(kCsvHeader) + "), found " + std::to_string(fields.size()) + ": \"" +
           Shown(record) + "\"";
  }
  const auto time = ParseCsvTime(fields[0]);
  if (!time) return "time \"" + Shown(fields[0]) + "\" is not like 2026-12-23T17:40:01.123+01:00";
  row.time = *time;
  if (fields[1] == "reading") {
    row.kind = RowKind::kReading;
  } else if (fields[1] == "average") {
    row.kind = RowKind::kAverage;
  } else {
    return "kind \"" + Shown(fields[1]) + "\" is neither reading nor average";
  }
  row.text = fields[2];
  if (!fields[3].empty()) {
    row.celsius = PlainDecimal(fields[3]);
    if (!row.celsius) return "celsius \"" + Shown(fields[3]) + "\" is not a number";
  } else if (row.kind == RowKind::kAverage) {
    return "an average without its celsius";
  }
  return {};
}

}  // namespace

Parsed<CsvRow> ParseCsvLog(std::string_view bytes, const std::string& name) {
  Parsed<CsvRow> parsed;
  std::size_t at = 0;
  std::size_t line = 1;
  bool header = true;
  bool after_broken_row = false;
  while (at < bytes.size()) {
    const std::size_t first_line = line;
    const std::size_t start = at;
    const Record record = ReadRecord(bytes, at, line);
    // A record that no line end closes is the last row, cut short.
    if (!record.ended && (record.error.empty() || bytes.find('\n', start) == std::string_view::npos)) {
      parsed.notes.push_back(CutNote(name, first_line, bytes.substr(start)));
      break;
    }
    if (header) {
      if (!record.error.empty()) {
        parsed.error = LineError(name, first_line, record.error);
        return parsed;
      }
      header = false;
      const bool exact = record.fields.size() == 4 && record.fields[0] == "time" && record.fields[1] == "kind" &&
                         record.fields[2] == "text" && record.fields[3] == "celsius";
      if (!exact) {
        parsed.error = LineError(name, first_line,
                                 "the header is not " + std::string(kCsvHeader) + ": \"" +
                                     Shown(bytes.substr(start, at - start)) + "\"");
        return parsed;
      }
      continue;
    }
    CsvRow row;
    std::string problem = record.error;
    if (problem.empty()) problem = RowProblem(record.fields, bytes.substr(start, at - start), row);
    if (problem.empty()) {
      row.after_broken_row = after_broken_row;
      after_broken_row = false;
      parsed.items.push_back(std::move(row));
      continue;
    }
    // A row that a killed run cut short, and the next run ended: left out,
    // and the rows after it are read on from the next line end.
    if (!record.error.empty()) {
      at = EndOfBrokenRow(bytes, start);
      line = first_line + static_cast<std::size_t>(std::count(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                                                bytes.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    }
    ++parsed.broken;
    after_broken_row = true;
    if (parsed.broken <= kBrokenRowsNamed) parsed.notes.push_back(LineError(name, first_line, problem) + ", left out");
  }
  if (header) {
    parsed.error = name + ": empty, not even the header " + std::string(kCsvHeader);
  } else if (parsed.broken > kBrokenRowsNamed) {
    const int more = parsed.broken - kBrokenRowsNamed;
    parsed.notes.push_back(name + ": " + std::to_string(more) + " more broken " + (more == 1 ? "row" : "rows") +
                           ", left out");
  }
  return parsed;
}

FileBytes ReadWholeFile(const std::string& path) {
  FileBytes file;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    file.error = path + ": " + std::strerror(errno);
    return file;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      file.bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) file.error = path + ": " + std::strerror(errno);
    break;
  }
  ::close(fd);
  return file;
}

}  // namespace plot
