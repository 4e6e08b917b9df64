// teplota-plot's readers: the two fixed logs, the CSV log and the times it
// takes, each with the errors and notes a user sees.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tools/plot/log_files.h"
#include "tools/plot/plot_time.h"

namespace {

using plot::ParseAverageLog;
using plot::ParseCsvLog;
using plot::ParseTemperatureLog;
using plot::RowKind;

// Feeds logs built in memory as byte strings to the plot tool's parsers and compares what comes
// back: the parsed items, the notes about what was left out, and the error that refuses a whole
// log. The file name passed along shows up in the expected messages, and no file is opened here.
// The two line builders put any text into the logger's wording unchecked, so the same helpers make
// good and bad lines. User-typed times depend on the process's time zone, so those cases run in a
// fixture that sets TZ and puts it back.
std::string Reading(const std::string& text) { return "Namerena teplota je :" + text + " st.Celsia\r\n"; }
// Unlike the reading line, this wording has no space before the colon; the parsers are expected to
// match each wording exactly.
std::string Average(const std::string& text) { return "Prumerna teplota po 5 merenich je:" + text + " st.Celsia\r\n"; }
// A std::string rather than a literal, so that a row's literal can be appended to it with +.
const std::string kHeader = "time,kind,text,celsius\r\n";

// An empty optional means no number, which is not the same as 0: "." and "-." convert to 0, while
// "-" and "" have no value. A leading space is skipped but a leading line feed is not, and
// characters left over after the number, as in "1.2.3", refuse the whole text.
TEST(ReadingValue, ConvertsAsTheLoggerDoes) {
  const struct {
    std::string text;
    std::optional<double> value;
  } cases[] = {
      {"023.5", 23.5}, {"-12.3", -12.3}, {"234.", 234}, {".", 0},       {"-.", 0},        {" 12.3", 12.3},
      {"+01.5", 1.5},  {"1.2.3", {}},    {"A23.5", {}}, {"\n23.5", {}}, {"23\xF8.5", {}}, {"", {}},
      {"-", {}},       {"12 .", {}},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the line feed and the byte F8, so a failing case can be read in the
    // test's output.
    EXPECT_EQ(plot::ReadingValue(c.text), c.value) << testing::PrintToString(c.text);
  }
}

// A text that is no number still makes an item, with its text kept and celsius empty, and neither
// an error nor a note. Dropping such items would shift the position of every later reading.
TEST(TemperatureLog, EveryLineAsLoggedWithItsValue) {
  const std::string bytes = Reading("023.5") + Reading("\n23.5") + Reading(".") + Reading("1.2.3") + Reading("-12.3");
  const auto parsed = ParseTemperatureLog(bytes, "teplota.txt");
  ASSERT_EQ(parsed.error, "");
  ASSERT_EQ(parsed.items.size(), 5u);
  // The line feed here belongs to the reading: only CR LF ends a line, so these bytes give five
  // items, not six.
  EXPECT_EQ(parsed.items[1].text, "\n23.5");
  EXPECT_FALSE(parsed.items[1].celsius);
  // An optional compared with 0.0 is equal only if it holds a value, so this also proves that "."
  // is not treated as missing.
  EXPECT_EQ(parsed.items[2].celsius, 0.0);
  EXPECT_FALSE(parsed.items[3].celsius);
  EXPECT_EQ(parsed.items[4].celsius, -12.3);
  EXPECT_TRUE(parsed.notes.empty());
}

TEST(TemperatureLog, LastLineCutShortIsLeftOutWithANote) {
  // The wording before the colon is 20 characters long, so the cut falls just before the colon and
  // leaves the second line with no CR LF.
  const std::string bytes = Reading("023.5") + Reading("023.6").substr(0, 20);
  const auto parsed = ParseTemperatureLog(bytes, "teplota.txt");
  // A missing line end at the end of the log costs only that line: the whole lines before it are
  // still returned.
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.items.size(), 1u);
  ASSERT_EQ(parsed.notes.size(), 1u);
  EXPECT_EQ(parsed.notes[0], "teplota.txt: line 2 is cut short (\"Namerena teplota je \"), left out");
}

// These lines do end in CR LF, so they are wrong rather than cut short, and one of them refuses
// the log. A text need not be a number to pass as a reading, but "023.56" is one character too
// long and an empty text is refused. Averages are stricter: "x" is an error there, not an item
// without a value.
TEST(FixedLogs, LinesThatAreNotTheLoggersAreErrorsNamingTheLine) {
  const struct {
    std::string bytes;
    bool averages;
    std::string error;
  } cases[] = {
      {Reading("023.5") + "hello\r\n", false, "teplota.txt: line 2: not a reading line: \"hello\""},
      {Reading("023.56"), false, "teplota.txt: line 1: not a reading line: \"Namerena teplota je :023.56 st.Celsia\""},
      {Reading(""), false, "teplota.txt: line 1: not a reading line: \"Namerena teplota je : st.Celsia\""},
      {Average("23.70") + Average("x"), true, "prumtep.txt: line 2: not an average line: \"Prumerna teplota po 5 merenich je:x st.Celsia\""},
      {Average(""), true, "prumtep.txt: line 1: not an average line: \"Prumerna teplota po 5 merenich je: st.Celsia\""},
      {Reading("023.5"), true, "prumtep.txt: line 1: not an average line: \"Namerena teplota je :023.5 st.Celsia\""},
  };
  for (const auto& c : cases) {
    // The flag picks the parser and the file name together, since the expected messages contain
    // both.
    const std::string error = c.averages ? ParseAverageLog(c.bytes, "prumtep.txt").error
                                         : ParseTemperatureLog(c.bytes, "teplota.txt").error;
    EXPECT_EQ(error, c.error);
  }
}

// A copy through a program that converts line ends leaves LF alone: said as
// such, naming the file, rather than as a log with one line cut short.
TEST(FixedLogs, LinesEndingInLfAreSaidToEndInLf) {
  // Takes the line by value and returns a changed copy. The last two characters are assumed to be
  // CR LF, so the line must be at least that long.
  const auto lf = [](std::string line) { return line.replace(line.size() - 2, 2, "\n"); };
  const std::string readings = lf(Reading("023.5")) + lf(Reading("023.6"));
  EXPECT_EQ(ParseTemperatureLog(readings, "teplota.txt").error,
            "teplota.txt: its lines end in LF, not in CR LF as teplota writes them");
  // With a single line there is no second line end to compare with, and this is the case most
  // easily mistaken for a log cut short.
  EXPECT_EQ(ParseTemperatureLog(lf(Reading("023.5")), "teplota.txt").error,
            "teplota.txt: its lines end in LF, not in CR LF as teplota writes them");
  EXPECT_EQ(ParseAverageLog(lf(Average("23.70")) + lf(Average("23.80")), "prumtep.txt").error,
            "prumtep.txt: its lines end in LF, not in CR LF as teplota writes them");
  // A reading that holds an LF of its own, in a log with CR LF line ends,
  // is a reading.
  const auto own = ParseTemperatureLog(Reading("\n23.5") + Reading("023.5"), "teplota.txt");
  EXPECT_EQ(own.error, "");
  EXPECT_EQ(own.items.size(), 2u);
}

TEST(AverageLog, ValuesInOrder) {
  const auto parsed = ParseAverageLog(Average("23.70") + Average("-0.00") + Average("-12.30"), "prumtep.txt");
  ASSERT_EQ(parsed.error, "");
  // The expected 0.0 matches "-0.00" because negative and positive zero compare equal; the sign of
  // the zero is not tested.
  EXPECT_EQ(parsed.items, (std::vector<double>{23.7, 0.0, -12.3}));
}

// Quotes let a text hold a comma, a line feed or a quote, the last written twice: the third row's
// field reads back as a line feed followed by 2"3.5. An empty last field leaves celsius without a
// value, which is allowed for a reading.
TEST(CsvLog, RowsWithTheirTimesKindsTextsAndValues) {
  const std::string bytes = kHeader + "2026-12-23T17:40:01.123+01:00,reading,023.5,23.5\r\n" +
                            "2026-12-23T17:40:02.000+01:00,reading,\"2,3.5\",\r\n" +
                            "2026-12-23T17:40:03.250-05:30,reading,\"\n2\"\"3.5\",\r\n" +
                            "2026-12-23T17:40:04.000+01:00,average,23.70,23.70\r\n";
  const auto parsed = ParseCsvLog(bytes, "log.csv");
  ASSERT_EQ(parsed.error, "");
  ASSERT_EQ(parsed.items.size(), 4u);
  EXPECT_EQ(parsed.items[0].time.utc_ms, 1798044001123);  // 2026-12-23T16:40:01.123Z
  EXPECT_EQ(parsed.items[0].time.offset_minutes, 60);
  EXPECT_EQ(parsed.items[0].celsius, 23.5);
  EXPECT_EQ(parsed.items[1].text, "2,3.5");
  EXPECT_FALSE(parsed.items[1].celsius);
  EXPECT_EQ(parsed.items[2].text, "\n2\"3.5");
  EXPECT_EQ(parsed.items[2].time.offset_minutes, -330);
  // The base is 17:40:03.250 at +01:00. The same clock time at -05:30 comes 60 + 330 = 390 minutes
  // later in UTC, which is the 6 hours 30 minutes added.
  EXPECT_EQ(parsed.items[2].time.utc_ms, 1798044003250 + (6 * 60 + 30) * 60'000LL);
  EXPECT_EQ(parsed.items[3].kind, RowKind::kAverage);
  EXPECT_EQ(parsed.items[3].celsius, 23.7);
}

TEST(CsvLog, AMissingOrWrongHeaderIsAnError) {
  const std::string good = "2026-12-23T17:40:01.123+01:00,reading,023.5,23.5\r\n";
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"", "log.csv: empty, not even the header time,kind,text,celsius"},
      {"time,kind,text\r\n" + good, "log.csv: line 1: the header is not time,kind,text,celsius: \"time,kind,text\\r\\n\""},
      {"time,\"kind\r\n" + good, "log.csv: line 1: a quoted field does not end on its line"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCsvLog(c.bytes, "log.csv").error, c.error) << testing::PrintToString(c.bytes);
  }
}

// A run killed in the middle of a row leaves it cut short; the next run
// ends it with a line end and appends its own rows after it. Every kind of
// broken row between two whole ones is left out with a note naming its
// line, and the row after it is read as it stands.
TEST(CsvLog, BrokenRowsAreLeftOutNamingTheirLines) {
  const std::string before = "2026-12-23T17:40:01.123+01:00,reading,023.5,23.5\r\n";
  const std::string after = "2026-12-23T18:00:00.000+01:00,reading,\"2,3.5\",\r\n";
  const struct {
    std::string row;
    std::string problem;
  } cases[] = {
      {"2026-12-23T17:40:02.000+01:00,reading,023.5\r\n",
       "expected 4 fields (time,kind,text,celsius), found 3: \"2026-12-23T17:40:02.000+01:00,reading,023.5\\r\\n\""},
      {"2026-12-23T17:4\r\n", "expected 4 fields (time,kind,text,celsius), found 1: \"2026-12-23T17:4\\r\\n\""},
      {"\r\n", "expected 4 fields (time,kind,text,celsius), found 1: \"\\r\\n\""},
      {"2026-12-23T17:40:02.000+01:00,rea\r\n",
       "expected 4 fields (time,kind,text,celsius), found 2: \"2026-12-23T17:40:02.000+01:00,rea\\r\\n\""},
      {"2026-12-23T17:40:02.000+01:00,rea,,\r\n", "kind \"rea\" is neither reading nor average"},
      {"2026-12-23 17:40:01,reading,023.5,23.5\r\n",
       "time \"2026-12-23 17:40:01\" is not like 2026-12-23T17:40:01.123+01:00"},
      {"2026-02-30T17:40:01.123+01:00,reading,023.5,23.5\r\n",
       "time \"2026-02-30T17:40:01.123+01:00\" is not like 2026-12-23T17:40:01.123+01:00"},
      {"2026-12-23T17:40:01.123+01:00,mean,023.5,23.5\r\n", "kind \"mean\" is neither reading nor average"},
      {"2026-12-23T17:40:01.123+01:00,reading,023.5,23,5\r\n",
       "expected 4 fields (time,kind,text,celsius), found 5: \"2026-12-23T17:40:01.123+01:00,reading,023.5,23,5\\r\\n\""},
      {"2026-12-23T17:40:01.123+01:00,reading,023.5,warm\r\n", "celsius \"warm\" is not a number"},
      {"2026-12-23T17:40:01.123+01:00,average,23.70,\r\n", "an average without its celsius"},
      // Cut inside its quotes: the quoted field must not run on into the
      // rows below, whose own quotes would end it.
      {"2026-12-23T17:40:01.123+01:00,reading,\"023.5,\r\n", "a quoted field does not end on its line"},
      {"2026-12-23T17:40:01.123+01:00,reading,\"02\"3.5,\r\n", "text after a quoted field"},
      {"2026-12-23T17:40:01.123+01:00,reading,02\"3.5,\r\n", "a quote inside a field that is not quoted"},
      {"2026-12-23T17:40:01.123+01:00,reading,023.5,23.5\rX\r\n", "a carriage return without its line feed"},
  };
  for (const auto& c : cases) {
    // Names the case in every failure below, including the ASSERT lines, which print nothing about
    // the row themselves.
    SCOPED_TRACE(testing::PrintToString(c.row));
    const auto parsed = ParseCsvLog(kHeader + before + c.row + after, "log.csv");
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.notes, std::vector<std::string>{"log.csv: line 3: " + c.problem + ", left out"});
    EXPECT_EQ(parsed.broken, 1);
    ASSERT_EQ(parsed.items.size(), 2u);
    EXPECT_EQ(parsed.items[0].celsius, 23.5);
    // The flag marks the first good row after a gap, not the row before it.
    EXPECT_FALSE(parsed.items[0].after_broken_row);
    EXPECT_EQ(parsed.items[1].time.utc_ms, 1798045200000);  // 2026-12-23T17:00:00Z
    EXPECT_EQ(parsed.items[1].text, "2,3.5");
    EXPECT_TRUE(parsed.items[1].after_broken_row);
  }
}

TEST(CsvLog, LinesAreCountedOnPastBrokenRowsAndQuotedLineBreaks) {
  const std::string row = "2026-12-23T17:40:01.123+01:00,reading,023.5,23.5\r\n";
  // Lines run on as follows: header 1, row 2, cut row 3, the quoted text over 4 and 5, the
  // unclosed quote 6, row 7, garbage 8, row 9. The line feed inside quotes counts as a line, or
  // the later notes would name lines too low.
  const std::string bytes = kHeader + row + "2026-12-23T17:4\r\n" + "2026-12-23T17:40:02.000+01:00,reading,\"\n2\",\r\n" +
                            "2026-12-23T17:40:03.000+01:00,reading,\"02\r\n" + row + "garbage\r\n" + row;
  const auto parsed = ParseCsvLog(bytes, "log.csv");
  ASSERT_EQ(parsed.error, "");
  ASSERT_EQ(parsed.items.size(), 4u);
  EXPECT_EQ(parsed.items[1].text, "\n2");
  EXPECT_EQ(parsed.broken, 3);
  EXPECT_EQ(parsed.notes, (std::vector<std::string>{
                              "log.csv: line 3: expected 4 fields (time,kind,text,celsius), found 1: "
                              "\"2026-12-23T17:4\\r\\n\", left out",
                              "log.csv: line 6: a quoted field does not end on its line, left out",
                              "log.csv: line 8: expected 4 fields (time,kind,text,celsius), found 1: "
                              "\"garbage\\r\\n\", left out",
                          }));
}

TEST(CsvLog, ManyBrokenRowsAreNamedUpToALimitAndCounted) {
  std::string bytes = kHeader;
  for (int i = 0; i < plot::kBrokenRowsNamed + 5; ++i) bytes += "broken\r\n";
  bytes += "2026-12-23T17:40:01.123+01:00,reading,023.5,23.5\r\n";
  const auto parsed = ParseCsvLog(bytes, "log.csv");
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.items.size(), 1u);
  EXPECT_EQ(parsed.broken, plot::kBrokenRowsNamed + 5);
  // One note for each row named, plus a last one that counts the rest. This must hold before the
  // indexing below.
  ASSERT_EQ(parsed.notes.size(), static_cast<std::size_t>(plot::kBrokenRowsNamed) + 1);
  EXPECT_EQ(parsed.notes.front(),
            "log.csv: line 2: expected 4 fields (time,kind,text,celsius), found 1: \"broken\\r\\n\", left out");
  EXPECT_EQ(parsed.notes[plot::kBrokenRowsNamed - 1].substr(0, 17), "log.csv: line 21:");
  EXPECT_EQ(parsed.notes.back(), "log.csv: 5 more broken rows, left out");
}

TEST(CsvLog, LastRowCutShortIsLeftOutWithANote) {
  const std::string row = "2026-12-23T17:40:01.123+01:00,reading,023.5,23.5\r\n";
  // The second piece ends inside an open quote, yet it must be reported as cut short, not as a
  // quoted field without an end.
  for (const std::string cut : {"2026-12-23T17:4", "2026-12-23T17:40:01.123+01:00,reading,\"02"}) {
    const auto parsed = ParseCsvLog(kHeader + row + cut, "log.csv");
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.items.size(), 1u);
    // A last row with no line end gets its note but is not counted among the broken rows.
    EXPECT_EQ(parsed.broken, 0);
    ASSERT_EQ(parsed.notes.size(), 1u);
    EXPECT_EQ(parsed.notes[0], "log.csv: line 3 is cut short (\"" + cut + "\"), left out");
  }
}

class UserTime : public testing::Test {
 protected:
  // Local time one hour east of UTC, as the tests expect it.
  UserTime() : saved_(std::getenv("TZ") ? std::getenv("TZ") : "") {
    // In a POSIX TZ string the offset is what must be added to local time to reach UTC, so -1
    // means one hour east. No summer time is named, so the offset holds all year.
    setenv("TZ", "XXX-1", 1);
    // Makes the C library read TZ again, here and after it is restored.
    tzset();
  }
  // TZ belongs to the whole process, so later tests would otherwise run in this zone.
  ~UserTime() override {
    if (saved_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_.c_str(), 1);
    }
    tzset();
  }
  // A copy, because the pointer from getenv may no longer hold the old value once setenv has run.
  std::string saved_;
};

// With end_of set, a time stands for the last millisecond of the unit it names: a date gives the
// next midnight less 1 ms, and 17:40 gives 17:41 less 1 ms. A time that already has milliseconds
// stays as it is. An offset in the text overrides the local zone: 17:40Z is 18:40 local, and
// 17:40-02:00 is 20:40.
TEST_F(UserTime, FormsOfTimeInLocalTimeOrWithAnOffset) {
  // The first number is the midnight that ends the day, so one day of 86,400,000 ms is taken off.
  const std::int64_t midnight_local = 1798066800000 - 86'400'000;  // 2026-12-23T00:00+01:00
  const struct {
    std::string text;
    bool end_of;
    std::int64_t utc_ms;
  } cases[] = {
      {"2026-12-23", false, midnight_local},
      {"2026-12-23", true, midnight_local + 86'400'000 - 1},
      {"2026-12-23T17:40", false, midnight_local + (17 * 60 + 40) * 60'000LL},
      {"2026-12-23 17:40", true, midnight_local + (17 * 60 + 41) * 60'000LL - 1},
      {"2026-12-23T17:40:01", false, midnight_local + ((17 * 60 + 40) * 60 + 1) * 1000LL},
      {"2026-12-23T17:40:01.123", true, midnight_local + ((17 * 60 + 40) * 60 + 1) * 1000LL + 123},
      {"2026-12-23T17:40Z", false, midnight_local + (18 * 60 + 40) * 60'000LL},
      {"2026-12-23T17:40-02:00", false, midnight_local + (20 * 60 + 40) * 60'000LL},
  };
  for (const auto& c : cases) {
    const auto time = plot::ParseUserTime(c.text, c.end_of);
    // Stops here if there is no value, since the next line dereferences it.
    ASSERT_TRUE(time) << c.text;
    EXPECT_EQ(time->utc_ms, c.utc_ms) << c.text;
  }
  // Near misses of the accepted forms: an hour without minutes, month 13, hour 24, a fraction of
  // one digit, an offset of one digit and a trailing space.
  for (const char* bad : {"", "yesterday", "2026-12-23T", "2026-12-23T17", "2026-13-01", "2026-12-23T24:00",
                          "2026-12-23T17:40:01.1", "2026-12-23T17:40+1", "2026-12-23 17:40 "}) {
    EXPECT_FALSE(plot::ParseUserTime(bad)) << bad;
  }
}

TEST(PlotTime, FormatsInTheInstantsOwnOffset) {
  EXPECT_EQ(plot::FormatLocal({1798044001123, 60}), "2026-12-23 17:40:01");
  // The instant is 16:40:01 UTC, and 330 minutes less is 11:10:01; passing false drops the
  // seconds.
  EXPECT_EQ(plot::FormatLocal({1798044001123, -330}, false), "2026-12-23 11:10");
  EXPECT_EQ(plot::FormatOffset(60), "+01:00");
  // The sign applies to hours and minutes together: -330 is 5 hours and 30 minutes west.
  EXPECT_EQ(plot::FormatOffset(-330), "-05:30");
  EXPECT_EQ(plot::FormatOffset(0), "+00:00");
}

}  // namespace
